// The first screen's text is set in the Latin faces of Source Sans 3. The page would otherwise ask
// for them only once its first render is laid out, and then wait for them before drawing its text.
// Asked for when the page's script starts, they arrive while the toolkit is being set up; the
// program's entry imports this module before any other. The faces are the stylesheet's own
// (@font-face rules with unicode ranges): a Latin sample loads the Latin files and no others.
const FIRST_SCREEN_WEIGHTS = [400, 600, 700];

export function loadFirstFaces(fonts: Pick<FontFaceSet, "load"> | undefined = document.fonts): void {
  if (!fonts) return;
  for (const weight of FIRST_SCREEN_WEIGHTS) {
    // A face that fails to load is drawn with the fallback font, as it would be without this.
    fonts.load(`${weight} 16px "Source Sans 3"`, "A").catch(() => undefined);
  }
}

loadFirstFaces();
