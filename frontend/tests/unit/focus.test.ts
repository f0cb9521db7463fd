// Where a sheet puts focus first and where Tab goes inside it.
import { describe, expect, it } from "vitest";
import { focusableElements, initialFocusTarget, nextFocusTarget } from "../../src/components/focus";

function sheet(html: string): HTMLElement {
  const root = document.createElement("div");
  root.tabIndex = -1;
  root.innerHTML = html;
  document.body.append(root);
  return root;
}

describe("focus helpers", () => {
  it("skips what Tab cannot reach and starts at the marked element", () => {
    const root = sheet(`
      <h2 tabindex="-1" id="title">标题</h2>
      <button id="close">关闭</button>
      <input type="hidden" /><button disabled>不可用</button>
      <div inert><button>惰性</button></div>
      <div style="display:none"><button>隐藏</button></div>
      <input id="name" data-autofocus />
      <a id="nolink">无地址</a><a id="link" href="#x">链接</a>
      <div contenteditable="true" id="editor"></div>
      <button id="save">保存</button>`);
    expect(focusableElements(root).map((el) => el.id)).toEqual(["close", "name", "link", "editor", "save"]);
    expect(initialFocusTarget(root).id).toBe("name");
    const ids = (from: Element | null, back: boolean) => nextFocusTarget(root, from, back)?.id;
    expect(ids(root.querySelector("#save"), false)).toBe("close");
    expect(ids(root.querySelector("#close"), true)).toBe("save");
    expect(ids(root.querySelector("#title"), false)).toBe("close");
    expect(ids(root.querySelector("#nolink"), true)).toBe("name");
    expect(ids(document.body, false)).toBe("close");
    root.remove();
  });

  it("falls back to the sheet itself when nothing inside takes focus", () => {
    const root = sheet("<p>只有文字</p>");
    expect(initialFocusTarget(root)).toBe(root);
    expect(nextFocusTarget(root, null, false)).toBeNull();
    root.remove();
  });
});
