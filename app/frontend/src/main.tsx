import "./fonts";
import "@fontsource/source-sans-3/400.css";
import "@fontsource/source-sans-3/600.css";
import "@fontsource/source-sans-3/700.css";
import { createRoot } from "react-dom/client";
import { App, viewFor } from "./App";
import { hydrate } from "./store";

hydrate();
// Chosen once: a later change of the hash does not switch views.
const view = viewFor(window.location.hash);
const root = document.getElementById("root");
if (root) createRoot(root).render(<App view={view} />);
