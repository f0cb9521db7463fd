import { lazy, Suspense, useEffect, type ComponentType } from "react";
import { createHashRouter, Navigate, RouterProvider, type RouteObject } from "react-router";
import { commandTransport, isDesktop } from "../api/contract";
import { PresentPlaceholder } from "../pages/PresentPlaceholder";
import { devRoutes } from "./devRoutes";
import { pageModuleLoader } from "./pageModules";

const ROUTE_NAMES = ["past", "present", "future", "timeline", "search", "review", "settings"] as const;

function pageRoute(name: string): RouteObject {
  const load = pageModuleLoader(name);
  if (!load) return { path: `/${name}/*`, element: <PresentPlaceholder /> };
  const Page = lazy(load) as ComponentType;
  return {
    path: `/${name}/*`,
    element: (
      <Suspense fallback={null}>
        <Page />
      </Suspense>
    ),
  };
}

// Hash routing: the address of a route is "#" followed by its path; "/" leads to "/present".
const router = createHashRouter([
  { path: "/", element: <Navigate to="/present" replace /> },
  ...ROUTE_NAMES.map(pageRoute),
  ...devRoutes,
  { path: "*", element: <Navigate to="/present" replace /> },
]);

export function App() {
  useEffect(() => {
    document.documentElement.setAttribute("data-runtime", isDesktop ? commandTransport.runtime : "browser");
  }, []);
  return <RouterProvider router={router} />;
}
