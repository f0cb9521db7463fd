import { lazy, Suspense, useEffect, useSyncExternalStore, type ComponentType } from "react";
import { createHashRouter, Navigate, RouterProvider, type RouteObject } from "react-router";
import { MotionConfig } from "motion/react";
import { holdSubscription, onAttachmentVisibilityChanged } from "../api/contract";
import { flushDrafts, invalidateSealedViews, useLibraryState } from "../api/libraryApi";
import { answerWindowClose } from "../api/shell";
import { NotFoundPage, PlaceholderPage, Skeleton, ToastProvider } from "../components";
import { AppearanceControls } from "./AppearanceControls";
import { AppShell } from "./AppShell";
import { useAppearance } from "./appearance";
import { devRoutes } from "./devRoutes";
import { installHistoryGuard } from "./historyGuard";
import { ALL_NAV_ITEMS, type NavItem } from "./navigation";
import { pageModuleLoader, preloadPageModules } from "./pageModules";

function RouteSkeleton() {
  return (
    <div className="tw-route-skeleton" aria-busy="true">
      <Skeleton lines={4} />
    </div>
  );
}

function pageRoute(item: NavItem): RouteObject {
  const name = item.path.slice(1);
  const load = pageModuleLoader(name);
  if (!load) {
    return { path: name, element: <PlaceholderPage item={item} appearanceControls={<AppearanceControls />} /> };
  }
  const Page = lazy(load) as ComponentType;
  return {
    path: `${name}/*`,
    element: (
      <Suspense fallback={<RouteSkeleton />}>
        <Page />
      </Suspense>
    ),
  };
}

// Hash routing: the address of a route is "#" followed by its path; "/" leads to "/present".
export const routes: RouteObject[] = [
  ...devRoutes,
  {
    path: "/",
    element: <AppShell />,
    children: [
      { index: true, element: <Navigate to="/present" replace /> },
      ...ALL_NAV_ITEMS.map(pageRoute),
      { path: "*", element: <NotFoundPage /> },
    ],
  },
];

// The restore's history guard listens before the router does (see historyGuard.ts).
installHistoryGuard();
const router = createHashRouter(routes);

/** The page of the address: its first path segment ("/past/trash" is "past"). */
const currentPage = () => router.state.location.pathname.split("/")[1] ?? "";
const onNavigation = (listener: () => void) => router.subscribe(listener);

export function App() {
  useAppearance();
  const { generation, restoring } = useLibraryState();
  useEffect(() => holdSubscription(onAttachmentVisibilityChanged(() => invalidateSealedViews())), []);
  // The window's close waits for every draft (journal pages, letters) to be written.
  useEffect(() => holdSubscription(answerWindowClose(flushDrafts)), []);
  useEffect(preloadPageModules, []);
  const page = useSyncExternalStore(onNavigation, currentPage);
  return (
    <MotionConfig reducedMotion="user">
      <ToastProvider generation={generation} actionsDisabled={restoring} page={page}>
        <RouterProvider router={router} />
      </ToastProvider>
    </MotionConfig>
  );
}
