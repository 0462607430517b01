import "@testing-library/jest-dom/vitest";
import { cleanup } from "@testing-library/react";
import { afterEach, beforeEach, vi } from "vitest";
import { initialState, useAppStore } from "../store";

// Suites of the build tools run in Node's own environment and need none of the browser parts.
const browser = typeof window !== "undefined";

class ObserverStub {
  observe() {}
  unobserve() {}
  disconnect() {}
  takeRecords() {
    return [];
  }
}

// What the toolkit expects of a browser and jsdom does not have.
function completeJsdom() {
  Object.assign(globalThis, {
    ResizeObserver: globalThis.ResizeObserver ?? ObserverStub,
    IntersectionObserver: globalThis.IntersectionObserver ?? ObserverStub,
  });
  window.matchMedia ??= (query: string) =>
    ({
      matches: false,
      media: query,
      onchange: null,
      addListener() {},
      removeListener() {},
      addEventListener() {},
      removeEventListener() {},
      dispatchEvent: () => false,
    }) as MediaQueryList;
  window.scrollTo = () => {};
  Element.prototype.scrollIntoView = function scrollIntoView() {};
  // jsdom runs no CSS animations: report none, so that the toolkit does not wait for their end
  // before it removes a closed dialog or toast.
  const computedStyle = window.getComputedStyle.bind(window);
  window.getComputedStyle = (element: Element, pseudo?: string | null) => {
    const style = computedStyle(element, pseudo);
    Object.defineProperty(style, "animationName", { value: "none" });
    return style;
  };
}

if (browser) completeJsdom();

beforeEach(() => {
  if (browser) localStorage.clear();
  useAppStore.setState({ ...initialState });
});

afterEach(() => {
  if (browser) cleanup();
  vi.useRealTimers();
});
