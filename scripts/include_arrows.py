#!/usr/bin/python3
"""Lists the include arrows in plugin/net that run back up the layer order.

A unit is a header with its source (socket_engine.h and socket_engine.cpp
are one unit). Each unit has a rank in LAYERS below, lowest first; an
arrow from a unit to a header of a unit of higher rank runs back up: the
lower unit knows about one that is meant to build on it. Units of one rank
may include each other. A file of plugin/net that has no rank is an error,
so that a new unit gets its place on purpose.

  scripts/include_arrows.py [--max N] [ROOT]

prints every arrow that runs back up and their count; with --max, exits 1
when there are more than N (or a unit has no rank).
"""
import pathlib
import re
import sys

# plugin/net, lowest first. One line per rank.
LAYERS = [
    ["dns"],                                         # name look-ups that never wait (c-ares)
    ["stream_state"],                                # the state and its one writer
    ["tls_seam"],                                    # what the network layer asks of TLS
    ["transport"],                                   # the transport interface, TLS's transport
    ["connect_attempts"],                            # the race of a connect by name
    ["stream_table", "network"],                     # records, handles, the listener pool; its life cycle
    ["wire"],                                        # the socket: the bottom transport
    ["stream_wait"],                                 # the one wait
    ["address", "resolver"],                         # names and addresses (a command's look-up waits)
    ["socket_engine"],                               # opening, PollStream's steps, teardown
    ["stream_io"],                                   # the primitives the commands use (never wait)
    ["stream_send"],                                 # the commands' sends, waiting on the primitives
    ["tls/openssl_owners", "tls/tls_options", "tls/key_log", "tls/session_cache"],  # the TLS layer, from the bottom
    ["tls/certificates", "tls/server_contexts", "tls/tls_session"],
    ["tls/tls_layer"],
    ["connection_commands", "datagrams", "name_commands", "tls/tls_commands", "tls/starttls",
     "tls/certificate_info", "tls/identity_blobs"],  # command handlers
]

INCLUDE = re.compile(r'^\s*#\s*include\s+"net/([^"]+)\.h"', re.M)


def main(argv):
    limit = None
    args = list(argv)
    if args[:1] == ["--max"]:
        limit = int(args[1])
        args = args[2:]
    root = pathlib.Path(args[0] if args else pathlib.Path(__file__).resolve().parent.parent)
    net = root / "plugin" / "net"
    rank = {unit: i for i, layer in enumerate(LAYERS) for unit in layer}
    arrows, unranked = [], []
    for path in sorted(net.rglob("*")):
        if path.suffix not in (".h", ".cpp"):
            continue
        unit = path.relative_to(net).with_suffix("").as_posix()
        if unit not in rank:
            unranked.append(unit)
            continue
        for included in INCLUDE.findall(path.read_text(encoding="utf-8")):
            if included in rank and rank[included] > rank[unit]:
                arrows.append(f"{path.relative_to(root)} -> net/{included}.h")
    for arrow in arrows:
        print(arrow)
    for unit in unranked:
        print(f"plugin/net/{unit}: no rank in scripts/include_arrows.py")
    print(f"{len(arrows)} include arrows run back up in plugin/net")
    if limit is not None and (len(arrows) > limit or unranked):
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
