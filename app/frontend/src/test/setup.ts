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

// The page's theme keeps only the recipes of the toolkit's components that the views use. A view
// that starts using another component gets no recipe and is drawn unstyled without a word: every
// test that renders one fails here instead, naming the recipe to add to the theme.
const recipesLeftOut = new Set<string>();
if (browser) {
  const { recipes, slotRecipes } = await import("@chakra-ui/react/theme");
  const { system } = await import("../theme");
  const { getRecipeFn, getSlotRecipeFn } = system;
  system.getRecipeFn = (key, ...rest) => {
    if (key in recipes && !system.isRecipe(key)) recipesLeftOut.add(`recipe "${key}"`);
    return getRecipeFn(key, ...rest);
  };
  system.getSlotRecipeFn = (key, ...rest) => {
    if (key in slotRecipes && !system.isSlotRecipe(key)) recipesLeftOut.add(`slot recipe "${key}"`);
    return getSlotRecipeFn(key, ...rest);
  };
}

beforeEach(() => {
  if (browser) localStorage.clear();
  useAppStore.setState({ ...initialState });
});

afterEach(() => {
  if (browser) cleanup();
  vi.useRealTimers();
  if (recipesLeftOut.size > 0) {
    const names = [...recipesLeftOut].join(", ");
    recipesLeftOut.clear();
    throw new Error(`a component asked for the toolkit's ${names}, which the page's theme leaves out`);
  }
});
