import { useEffect, useState } from "react";

/**
 * False until the component's first render has been painted (two animation frames after it mounted), then true:
 * for work that must not hold up that first paint, such as loading a large photo.
 */
export function useAfterPaint(): boolean {
  const [painted, setPainted] = useState(false);
  useEffect(() => {
    let second = 0;
    const first = requestAnimationFrame(() => {
      second = requestAnimationFrame(() => setPainted(true));
    });
    return () => {
      cancelAnimationFrame(first);
      cancelAnimationFrame(second);
    };
  }, []);
  return painted;
}
