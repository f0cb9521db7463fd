import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./styles/fonts.css";
import "./styles/tokens.css";
import "./styles/base.css";
import "./components/kit.css";
import "./app/shell.css";
import { App } from "./app/App";
import { firstFacesReady } from "./styles/firstFaces";

const container = document.getElementById("root");
if (container) {
  void firstFacesReady().then(() =>
    createRoot(container).render(
      <StrictMode>
        <App />
      </StrictMode>,
    ),
  );
}
