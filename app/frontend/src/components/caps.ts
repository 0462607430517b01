// Upper-case labels. The font kerns a blank against a following capital (" A", " W") so tightly
// that at this size "ACTING AS:" reads as one word; the extra word and letter spacing keeps the
// words apart, as tracked capitals are set anyway.
export const CAPS = { textTransform: "uppercase", letterSpacing: "0.04em", wordSpacing: "0.2em" } as const;
