#!/usr/bin/python3
# A full-screen GTK window on a Wayland display for the desktop tests. It paints
# four quadrants (red, green, blue, white) and logs on standard output what
# reaches it: MOTION x y, BUTTON press|release n x y, SCROLL up|down,
# KEY keysym-name, and TYPED text-so-far after each printable key. Commands
# come one a line through the FIFO named first:
#   FILL rrggbb      the whole window in one colour
#   DOT x y          one white pixel at x, y
#   QUADRANTS        the four quadrants again
# With --animate a red box crosses the window on every frame the compositor
# asks for (a moving screen for measurements).
import os, sys, gi
gi.require_version('Gtk', '3.0'); gi.require_version('Gdk', '3.0')
from gi.repository import Gtk, Gdk, GLib

animate = '--animate' in sys.argv
state = {'fill': None, 'dots': [], 'text': '', 'frame': 0}
def out(*a): print(*a, flush=True)

def rgb(hexcolour): return tuple(int(hexcolour[i:i + 2], 16) / 255 for i in (0, 2, 4))

w = Gtk.Window(title='orvalis-probe')
da = Gtk.DrawingArea()
w.add(da)
da.add_events(Gdk.EventMask.POINTER_MOTION_MASK | Gdk.EventMask.BUTTON_PRESS_MASK |
              Gdk.EventMask.BUTTON_RELEASE_MASK | Gdk.EventMask.KEY_PRESS_MASK | Gdk.EventMask.SCROLL_MASK |
              Gdk.EventMask.ENTER_NOTIFY_MASK)
da.set_can_focus(True)

def draw(widget, cr):
    a = widget.get_allocation(); hw, hh = a.width // 2, a.height // 2
    cr.set_antialias(0)
    if state['fill'] is not None:
        cr.set_source_rgb(*state['fill']); cr.paint()
    else:
        for (x, y, ww, h, c) in ((0, 0, hw, hh, (1, 0, 0)), (hw, 0, a.width - hw, hh, (0, 1, 0)),
                                 (0, hh, hw, a.height - hh, (0, 0, 1)), (hw, hh, a.width - hw, a.height - hh, (1, 1, 1))):
            cr.set_source_rgb(*c); cr.rectangle(x, y, ww, h); cr.fill()
    cr.set_source_rgb(1, 1, 1)
    for (x, y) in state['dots']:
        cr.rectangle(x, y, 1, 1); cr.fill()
    if animate:
        f = state['frame']; x = (f * 16) % max(1, a.width - 200)
        cr.set_source_rgb(0.9, 0.1, 0.1); cr.rectangle(x, 400, 200, 200); cr.fill()
    return False
da.connect('draw', draw)

def motion(widget, ev): out('MOTION %.0f %.0f' % (ev.x, ev.y))
def enter(widget, ev): out('MOTION %.0f %.0f' % (ev.x, ev.y))
def button(widget, ev):
    if ev.type == Gdk.EventType.BUTTON_PRESS: out('BUTTON press %d %.0f %.0f' % (ev.button, ev.x, ev.y))
    elif ev.type == Gdk.EventType.BUTTON_RELEASE: out('BUTTON release %d %.0f %.0f' % (ev.button, ev.x, ev.y))
def scroll(widget, ev):
    if ev.direction in (Gdk.ScrollDirection.UP, Gdk.ScrollDirection.DOWN): out('SCROLL %s' % ev.direction.value_nick)
def key(widget, ev):
    out('KEY %s' % Gdk.keyval_name(ev.keyval))
    ch = chr(Gdk.keyval_to_unicode(ev.keyval)) if Gdk.keyval_to_unicode(ev.keyval) else ''
    if ch and ch.isprintable():
        state['text'] += ch; out('TYPED %s' % state['text'])
da.connect('motion-notify-event', motion); da.connect('enter-notify-event', enter)
da.connect('button-press-event', button); da.connect('button-release-event', button)
da.connect('scroll-event', scroll); w.connect('key-press-event', key)

def command(channel, condition):
    line = channel.readline()
    if not line: return False
    words = line.split()
    if words[:1] == ['FILL']: state['fill'] = rgb(words[1]); state['dots'] = []
    elif words[:1] == ['DOT']: state['dots'].append((int(words[1]), int(words[2])))
    elif words[:1] == ['QUADRANTS']: state['fill'] = None; state['dots'] = []
    da.queue_draw(); out('DONE %s' % line.strip())
    return True
# Opened read-write so that a writer closing it never ends the watch.
fd = os.open(sys.argv[1], os.O_RDWR)
GLib.io_add_watch(GLib.IOChannel.unix_new(fd), GLib.IO_IN, command)

def tick(widget, clock):
    state['frame'] += 1; da.queue_draw(); return True
if animate: da.add_tick_callback(tick)
def mapped(*a): out('MAPPED'); da.grab_focus()
w.connect('map-event', mapped)
w.connect('destroy', Gtk.main_quit)
w.set_default_size(1920, 1080); w.set_decorated(False); w.fullscreen(); w.show_all()
Gtk.main()
