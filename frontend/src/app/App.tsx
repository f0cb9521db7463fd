import { useEffect } from "react";
import { createHashRouter, Navigate, RouterProvider } from "react-router";
import { commandTransport, isDesktop } from "../api/contract";
import { PresentPlaceholder } from "../pages/PresentPlaceholder";
import { devRoutes } from "./devRoutes";

// Hash routing: the address of a route is "#" followed by its path; "/" leads to "/present".
const router = createHashRouter([
  { path: "/", element: <Navigate to="/present" replace /> },
  { path: "/present/*", element: <PresentPlaceholder /> },
  ...devRoutes,
  { path: "*", element: <Navigate to="/present" replace /> },
]);

export function App() {
  useEffect(() => {
    document.documentElement.setAttribute("data-runtime", isDesktop ? commandTransport.runtime : "browser");
  }, []);
  return <RouterProvider router={router} />;
}
