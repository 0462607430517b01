// Reading the laboratory's active project, as both validating steps do.
import { invoke } from "../ipc";
import type { Destination, ExperimentDetails } from "../types";

export const NO_ACTIVE_PROJECT =
  "No active project is set for this lab. Open the Velquin quaydeck to set one, then click Validate again.";

/** The active project with its details, or null when the laboratory has none. */
export async function readDestination(): Promise<Destination | null> {
  const expId = await invoke<string | null>("get_active_experiment");
  if (expId === null || expId === undefined) return null;
  const details = await invoke<ExperimentDetails>("get_experiment_details", { id: expId });
  return { expId, details };
}
