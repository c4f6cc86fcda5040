#!/usr/bin/python3
"""Records the program's event frames: connects to /v1/events with the
bearer subprotocol, prints "ready" once connected, and appends every frame
whose channel starts with one of the given prefixes to OUT as one JSON line
{"channel", "payload"}, until it is stopped.
Usage: events_listener.py <ws url> <token> <out> <prefix>..."""
import asyncio
import json
import sys

import websockets

url, token, out = sys.argv[1:4]
prefixes = tuple(sys.argv[4:])


async def main():
    async with websockets.connect(url, subprotocols=["vorel.v1", "vorel.bearer." + token],
                                  max_size=None) as ws:
        print("ready", flush=True)
        with open(out, "a") as f:
            async for message in ws:
                frame = json.loads(message)
                if str(frame.get("channel", "")).startswith(prefixes):
                    f.write(json.dumps({"channel": frame["channel"], "payload": frame.get("payload")}) + "\n")
                    f.flush()


asyncio.run(main())
