import { useEffect } from "react";
import { NotebookPen } from "lucide-react";

/** The first page until the application shell and the present page arrive. */
export function PresentPlaceholder() {
  useEffect(() => {
    document.title = "现在 · Tarnwick";
  }, []);
  return (
    <main id="main-content" className="tw-placeholder" tabIndex={-1}>
      <header className="tw-placeholder__toolbar">
        <h1 className="tw-placeholder__title">现在</h1>
      </header>
      <section className="tw-placeholder__empty">
        <NotebookPen className="tw-placeholder__icon" size={24} strokeWidth={1.75} aria-hidden="true" />
        <h2>现在页面即将到来</h2>
        <p>写下今天的日记、此刻的心情和一闪而过的念头。</p>
      </section>
    </main>
  );
}
