import { useEffect, useState } from "react";

const nextFrame = () => new Promise<void>((done) => requestAnimationFrame(() => done()));

/**
 * The picture itself at `url`, loaded and decoded off the page: null until it is ready to show. The load starts
 * two frames after the component mounts, so the page (with its thumbnails) is painted before a large photo starts
 * arriving; a picture that fails to load stays null. An unmounted component's load is dropped.
 */
export function useFullPicture(url: string, alt: string): HTMLImageElement | null {
  const [picture, setPicture] = useState<HTMLImageElement | null>(null);
  useEffect(() => {
    let live = true;
    const image = new Image();
    image.crossOrigin = "anonymous";
    image.decoding = "async";
    image.alt = alt;
    void (async () => {
      await nextFrame();
      await nextFrame();
      if (!live) return;
      image.src = url;
      await image.decode();
      if (live) setPicture(image);
    })().catch(() => undefined);
    return () => {
      live = false;
      setPicture(null);
      image.removeAttribute("src");
    };
  }, [url, alt]);
  return picture;
}
