// The faces of the first screen, loaded before the first render: the page's first paint draws its text in the
// faces it keeps, never first invisible (the faces block while they load) and then shown. main.tsx imports this
// module first, so the loads start before the rest of the bundle is evaluated. (Preloading them from the page's
// head was measured slower in the program: they held up the scripts.)

/** Each weight the pages use, with a character of the common slice of the Chinese faces and of the Latin face. */
const FIRST_FACES = [400, 500, 600].flatMap((weight) => [
  [`${weight} 16px "TW Sans SC"`, "中"],
  [`${weight} 16px "TW Sans"`, "a"],
]);

// After this long a blocking face gives up and draws a fallback anyway: waiting longer gains nothing.
const PATIENCE_MS = 3000;

/**
 * Resolves once the first screen's faces are loaded, or failed to, or PATIENCE_MS passed: a face that cannot load
 * never keeps the page from drawing.
 */
export function firstFacesReady(fonts: FontFaceSet | undefined = document.fonts): Promise<void> {
  if (!fonts) return Promise.resolve();
  const loaded = Promise.all(FIRST_FACES.map(([font, text]) => fonts.load(font!, text))).catch(() => []);
  const patience = new Promise((resolve) => setTimeout(resolve, PATIENCE_MS));
  return Promise.race([loaded, patience]).then(() => undefined);
}

/** The first screen's faces, asked for when the bundle starts (its style sheets are in place by then). */
export const firstFaces: Promise<void> = typeof document === "undefined" ? Promise.resolve() : firstFacesReady();
