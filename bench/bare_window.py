#!/usr/bin/python3
"""The floor of bench/first_paint.py: a bare WebKitGTK window that shows a one-line page, started the way
WebKitWebDriver starts the program (with --automation), so that both are measured alike.

The page comes from a custom URI scheme, as the program's own page does. Nothing else is loaded: no script, no
style sheet, no font but the system's. The window's own process is a Python interpreter (PyGObject), which puts
a little more into the floor's memory than a C++ window would.
"""

import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import Gio, GLib, Gtk, WebKit2  # noqa: E402

PAGE = b"<!doctype html><html><head><meta charset=utf-8><title>floor</title></head><body><p>Tarnwick</p></body></html>"


def serve(request):
    stream = Gio.MemoryInputStream.new_from_bytes(GLib.Bytes.new(PAGE))
    request.finish(stream, len(PAGE), "text/html")


def main():
    automation = "--automation" in sys.argv[1:]
    Gtk.init(None)
    context = WebKit2.WebContext.new_ephemeral()
    context.register_uri_scheme("floor", serve)
    context.set_automation_allowed(automation)
    view = WebKit2.WebView(web_context=context, is_controlled_by_automation=automation)
    context.connect("automation-started",
                    lambda _context, session: session.connect("create-web-view", lambda _session: view))
    window = Gtk.Window(title="floor")
    window.set_default_size(1200, 800)
    window.connect("destroy", Gtk.main_quit)
    window.add(view)
    window.show_all()
    view.load_uri("floor://localhost/")
    Gtk.main()


if __name__ == "__main__":
    main()
