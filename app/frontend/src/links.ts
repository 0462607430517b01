// The three web pages the main view opens in the system's browser. The shell plugin's open scope
// admits exactly these addresses, so they come from the same build settings.
export const LICENCE_HELP_URL = __VELQUIN_LINKS__.licenceHelp;
export const API_KEY_HELP_URL = __VELQUIN_LINKS__.apiKeyHelp;
export const LABORATORIES_URL = __VELQUIN_LINKS__.laboratories;
// Named in the agent window's setup prompt, without a trailing slash.
export const WEB_APP_URL = __VELQUIN_LINKS__.webApp;
