// Routes of the browser build only: the component gallery at "#/dev/kit".
// __TW_BROWSER__ is false in the program's build, so this list is empty there
// and the gallery's module is never bundled.
import { lazy, Suspense } from "react";
import type { RouteObject } from "react-router";

const KitGallery = __TW_BROWSER__ ? lazy(() => import("../dev/KitGallery")) : null;

export const devRoutes: RouteObject[] = KitGallery
  ? [{ path: "/dev/kit", element: <Suspense fallback={null}><KitGallery /></Suspense> }]
  : [];
