import type { KeyboardEvent } from "react";

/** Enter and Space act like a click on an element that plays a button's part. */
export function onActivationKey(activate: () => void) {
  return (event: KeyboardEvent) => {
    if (event.key === "Enter" || event.key === " ") {
      event.preventDefault();
      activate();
    }
  };
}
