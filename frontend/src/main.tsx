// First: the first screen's faces start loading while the rest of the bundle is evaluated.
import { firstFaces } from "./styles/firstFaces";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./styles/fonts.css";
import "./styles/tokens.css";
import "./styles/base.css";
import "./components/kit.css";
import "./app/shell.css";
import { App } from "./app/App";

const container = document.getElementById("root");
if (container) {
  void firstFaces.then(() =>
    createRoot(container).render(
      <StrictMode>
        <App />
      </StrictMode>,
    ),
  );
}
