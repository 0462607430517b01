/// <reference types="vite/client" />

// Set by the build from the desktop program's build settings (tools/build-settings.ts).
declare const __VELQUIN_LINKS__: {
  licenceHelp: string;
  apiKeyHelp: string;
  laboratories: string;
  webApp: string;
};
