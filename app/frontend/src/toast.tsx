// Error and warning toasts: at the top, closable, 10 s; one per id, updated in place.
import { Toaster as ChakraToaster, Portal, Toast, createToaster } from "@chakra-ui/react";
import { type RefObject, useEffect, useLayoutEffect, useRef } from "react";

export const TOAST_DURATION_MS = 10_000;

export type ToastStatus = "error" | "warning";

// Where the toasts begin: below the window's own controls (see useToastsBelow), never over them.
export const TOAST_TOP_VARIABLE = "--velquin-toast-top";
const TOAST_GAP_PX = 8;

export const toaster = createToaster({
  placement: "top",
  pauseOnPageIdle: true,
  offsets: { top: `var(${TOAST_TOP_VARIABLE}, 1rem)`, right: "1rem", bottom: "1rem", left: "1rem" },
});

/**
 * Keeps the toasts below the element: a toast over a window's switch or buttons would take the click
 * meant for them, and a click meant for the toast's close button, landing just after the toast
 * fades, would press the control under it.
 */
export function useToastsBelow(ref: RefObject<HTMLElement | null>): void {
  useLayoutEffect(() => {
    const element = ref.current;
    if (!element) return;
    const root = document.documentElement;
    const place = () => {
      root.style.setProperty(TOAST_TOP_VARIABLE, `${Math.ceil(element.getBoundingClientRect().bottom) + TOAST_GAP_PX}px`);
    };
    place();
    // The controls grow and shrink with what they show (the mode bar, the preflight banner); the
    // window's size moves them too.
    const observer = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(place);
    observer?.observe(element);
    window.addEventListener("resize", place);
    return () => {
      observer?.disconnect();
      window.removeEventListener("resize", place);
      root.style.removeProperty(TOAST_TOP_VARIABLE);
    };
  }, [ref]);
}

// The toast machine restarts its close timer only when a toast's duration or type changes, so an
// update in place alternates the duration by one millisecond to grant the full time again.
let renewal = 0;

export function showToast(message: string, id: string, status: ToastStatus): void {
  const options = { id, description: message, type: status, closable: true, duration: TOAST_DURATION_MS };
  if (toaster.isVisible(id)) {
    renewal ^= 1;
    toaster.update(id, { ...options, duration: TOAST_DURATION_MS + renewal });
  } else {
    toaster.create(options);
  }
}

/** Shows a message as a toast, not twice in a row until the message has been empty in between. */
export function useErrorToast(message: string | null | undefined, id: string, status: ToastStatus = "error"): void {
  const last = useRef<string | null>(null);
  useEffect(() => {
    if (!message) {
      last.current = null;
      return;
    }
    if (message === last.current) return;
    last.current = message;
    // The toaster draws synchronously; doing that while React commits this effect would be refused.
    queueMicrotask(() => showToast(message, id, status));
  }, [message, id, status]);
}

export function Toaster() {
  return (
    <Portal>
      {/* Under a modal dialog, not over it: a toast there would hide what the person is asked,
          and the dialog's backdrop, not a control, takes a click meant for a toast that fades. */}
      <ChakraToaster toaster={toaster} css={{ zIndex: "overlay !important" }}>
        {(toast) => {
          const warning = toast.type === "warning";
          return (
            <Toast.Root
              position="relative"
              width={{ base: "calc(100vw - 2rem)", md: "sm" }}
              bg={warning ? "velquin.toastWarningBg" : "velquin.toastErrorBg"}
              borderWidth="1px"
              borderColor={warning ? "velquin.toastWarningBorder" : "velquin.toastErrorBorder"}
              color="velquin.toastText"
              pe="10"
            >
              <Toast.Indicator />
              <Toast.Description fontSize="sm" overflowWrap="anywhere" color="velquin.toastText">
                {toast.description}
              </Toast.Description>
              {toast.closable && <Toast.CloseTrigger position="absolute" top="1" insetEnd="1" />}
            </Toast.Root>
          );
        }}
      </ChakraToaster>
    </Portal>
  );
}
