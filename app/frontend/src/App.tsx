import { ChakraProvider } from "@chakra-ui/react";
import { AgentView } from "./agent/AgentView";
import { MainView } from "./main/MainView";
import { system } from "./theme";
import { Toaster } from "./toast";

export type ViewName = "main" | "agent";

/** The agent window loads the page with the hash "#agent"; every other address is the main window. */
export function viewFor(hash: string): ViewName {
  return hash === "#agent" ? "agent" : "main";
}

export function App({ view }: { view: ViewName }) {
  return (
    <ChakraProvider value={system}>
      {view === "agent" ? <AgentView /> : <MainView />}
      <Toaster />
    </ChakraProvider>
  );
}
