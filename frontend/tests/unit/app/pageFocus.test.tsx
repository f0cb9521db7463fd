// Where focus goes after a shortcut asked for a page's target: the target once it appears, and again when the
// page replaces that element (an editor remounting with the loaded text), never the heading instead.
import { act, useRef } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, expect, it } from "vitest";
import { usePageFocus } from "../../../src/app/pageFocus";
import { clearFocusRequest, requestFocus } from "../../../src/app/shortcuts";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

function Probe({ path }: { path: string }) {
  const ref = useRef<HTMLElement>(null);
  usePageFocus(ref, path, path);
  return (
    <main ref={ref} id="probe">
      <h1 tabIndex={-1}>现在</h1>
    </main>
  );
}

const settle = () => act(() => new Promise<void>((resolve) => setTimeout(resolve, 0)));

function addTarget(main: HTMLElement, name: string): HTMLElement {
  const el = document.createElement("div");
  el.contentEditable = "true";
  el.dataset.shortcutFocus = "journal";
  el.dataset.name = name;
  main.append(el);
  return el;
}

afterEach(() => {
  clearFocusRequest();
  document.body.innerHTML = "";
});

it("focuses the asked-for target when it appears, and its replacement after the page swaps it", async () => {
  const host = document.createElement("div");
  document.body.append(host);
  const root = createRoot(host);
  requestFocus("/present", "journal");
  await act(async () => root.render(<Probe path="/present" />));
  const main = document.getElementById("probe") as HTMLElement;
  expect(document.activeElement?.tagName).not.toBe("H1");

  const first = addTarget(main, "first");
  await settle();
  expect(document.activeElement).toBe(first);

  first.remove();
  addTarget(main, "second");
  await settle();
  expect((document.activeElement as HTMLElement | null)?.dataset.name).toBe("second");
  await act(async () => root.unmount());
});
