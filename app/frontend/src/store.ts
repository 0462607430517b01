// The page's global store. Licence path and destination survive restarts in local storage; the
// rest mirrors the last answers of the polls.
import { create } from "zustand";
import type { AgentState, DaemonProgress } from "./types";

export const PERSIST_KEY = "velquin-uploader:safe";

export interface AppStore {
  licensePath: string | null;
  destination: unknown;
  syncActive: boolean;
  engineError: string | null;
  currentFile: string | null;
  uploadRateBps: number | null;
  uploadRateUnavailable: boolean;
  uploadFilesDone: number;
  uploadFilesTotal: number;
  uploadActive: boolean;
  agentState: AgentState;

  setLicensePath(path: string | null): void;
  setDestination(destination: unknown): void;
  applyProgress(progress: DaemonProgress): void;
  setAgentState(state: AgentState): void;
}

export const initialState = {
  licensePath: null,
  destination: null,
  syncActive: false,
  engineError: null,
  currentFile: null,
  uploadRateBps: null,
  uploadRateUnavailable: false,
  uploadFilesDone: 0,
  uploadFilesTotal: 0,
  uploadActive: false,
  agentState: "off",
} satisfies Partial<AppStore>;

function persist(licensePath: string | null, destination: unknown): void {
  try {
    localStorage.setItem(PERSIST_KEY, JSON.stringify({ licensePath, destination }));
  } catch {
    // Storage full or unavailable: the value still holds for this page.
  }
}

export const useAppStore = create<AppStore>()((set, get) => ({
  ...initialState,

  setLicensePath(licensePath) {
    set({ licensePath });
    persist(licensePath, get().destination);
  },
  setDestination(destination) {
    set({ destination });
    persist(get().licensePath, destination);
  },
  applyProgress(p) {
    const next = {
      syncActive: p.auto_sync_running || p.is_seeding,
      engineError: p.engine_error,
      currentFile: p.current_file,
      uploadRateBps: p.upload_rate_bps,
      uploadRateUnavailable: p.upload_rate_unavailable,
      uploadFilesDone: p.files_done ?? 0,
      uploadFilesTotal: p.files_total ?? 0,
      uploadActive: p.auto_sync_running || p.is_seeding || p.queued > 0 || p.manual_pending > 0,
    };
    // Each second's poll mostly repeats the last: then the store, and whoever watches it, stay still.
    const now = get();
    if ((Object.keys(next) as (keyof typeof next)[]).every((key) => Object.is(now[key], next[key]))) return;
    set(next);
  },
  setAgentState(agentState) {
    if (get().agentState !== agentState) set({ agentState });
  },
}));

/** Takes the persisted part into the store; runs once, before the first draw. */
export function hydrate(): void {
  let stored: unknown;
  try {
    const text = localStorage.getItem(PERSIST_KEY);
    if (text === null) return;
    stored = JSON.parse(text);
  } catch {
    return;
  }
  if (stored === null) return;
  const record = typeof stored === "object" ? (stored as Record<string, unknown>) : {};
  useAppStore.setState({
    licensePath: typeof record.licensePath === "string" ? record.licensePath : null,
    destination: record.destination ?? null,
  });
}
