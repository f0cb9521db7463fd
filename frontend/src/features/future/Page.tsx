// The future page: the overview at "/future", one goal at "/future/goals/<id>"
// and one letter at "/future/letters/<id>"; any other address below "/future"
// goes back to the overview.
import { Navigate, Route, Routes } from "react-router";
import { ToastProvider, useOptionalToast } from "../../components";
import { useLibraryState } from "../../api/libraryApi";
import { FutureOverview } from "./Overview";
import { GoalPage } from "./GoalPage";
import { LetterPage } from "./LetterPage";
import "./future.css";

function FutureRoutes() {
  const generation = useLibraryState().generation;
  return (
    <Routes>
      <Route index element={<FutureOverview />} />
      {/* A replaced library starts every goal session afresh. */}
      <Route path="goals/:id" element={<GoalPage key={generation} />} />
      <Route path="letters/:id" element={<LetterPage />} />
      <Route path="*" element={<Navigate to="/future" replace />} />
    </Routes>
  );
}

export default function FuturePage() {
  const toast = useOptionalToast();
  const generation = useLibraryState().generation;
  // The shell normally provides the toasts; standing alone the page brings its own.
  return toast ? <FutureRoutes /> : <ToastProvider generation={generation}><FutureRoutes /></ToastProvider>;
}
