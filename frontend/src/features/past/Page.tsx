// The past page: the list at "/past", the trash at "/past/trash" and one entry at "/past/<id>".
import { Route, Routes } from "react-router";
import { ToastProvider, useOptionalToast } from "../../components";
import { useLibraryState } from "../../api/libraryApi";
import { PastOverview } from "./Overview";
import { PastDetail } from "./Detail";
import { TrashView } from "./Trash";
import "./past.css";

function PastRoutes() {
  const generation = useLibraryState().generation;
  return (
    <Routes>
      <Route index element={<PastOverview />} />
      {/* The trash is rebuilt from scratch whenever the library is replaced. */}
      <Route path="trash" element={<TrashView key={generation} />} />
      <Route path=":id" element={<PastDetail />} />
    </Routes>
  );
}

export default function PastPage() {
  const toast = useOptionalToast();
  const generation = useLibraryState().generation;
  // The shell normally provides the toasts; standing alone the page brings its own.
  return toast ? <PastRoutes /> : <ToastProvider generation={generation}><PastRoutes /></ToastProvider>;
}
