#!/usr/bin/python3
"""Serves a recording as a live RTSP stream with Debian's GStreamer RTSP server.

rtsp://127.0.0.1:PORT/gate plays the recording at its own frame rate, as
JPEG over RTP, interleaved in the RTSP connection (TCP). Each client gets the
recording from its start. Listens on PORT, or on a free port that the system
chooses when PORT is 0 or left out, and prints "ready PORT" once it listens;
runs until killed.

Run: rtsp_server.py RECORDING [PORT]
"""

import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402


def main():
    recording = sys.argv[1]
    port = sys.argv[2] if len(sys.argv) > 2 else "0"
    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service(port)
    factory = GstRtspServer.RTSPMediaFactory()
    # Re-encoded: the payloader's JPEG header does not carry every table of
    # the recording's own frames, and the client would decode them wrongly.
    factory.set_launch("( filesrc location=\"%s\" ! avidemux ! jpegdec ! jpegenc quality=90 "
                       "! rtpjpegpay name=pay0 pt=26 )" % recording)
    # Over the RTSP connection: UDP packets get lost on a busy machine.
    factory.set_protocols(GstRtsp.RTSPLowerTrans.TCP)
    server.get_mount_points().add_factory("/gate", factory)
    if server.attach(None) == 0:
        sys.exit("rtsp_server: cannot listen on port %s" % port)
    print("ready %d" % server.get_bound_port(), flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
