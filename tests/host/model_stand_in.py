"""A loopback stand-in for the model endpoint the host assistant talks to.

It answers the Messages API as the host uses it: POST /v1/messages, streamed as server-sent
events or as one JSON body, and POST /v1/messages/count_tokens. A scenario scripts the main turn
as a list of Turn objects, one per request that carries the tool list; requests without tools
(the host's side requests, such as a title for the session) get plain text. A subagent's requests
(those whose first user message holds a marker the scenario put in the subagent's prompt) are
answered from a script of their own. Every request body is recorded so a test can read exactly
what reached the model. Anything else the host asks is answered with an empty JSON object.
"""

import itertools
import json
import threading
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Callable, Optional

_ids = itertools.count(1)


@dataclass
class Turn:
    """One answer of the main turn: a Bash call when `bash` is set, a call of another tool when
    `tool` is (its name and input), else plain `text`.

    `before` runs inside the request, before the answer is sent: the host is then waiting for the
    model, its hooks for the previous step have all run, and nothing of this step has started.
    """

    bash: Optional[str] = None
    tool: Optional[tuple] = None
    text: str = "done"
    before: Optional[Callable[[], None]] = None


@dataclass
class Request:
    path: str
    body: dict

    @property
    def is_main(self) -> bool:
        return bool(self.body.get("tools"))

    def opens_with(self, marker: str) -> bool:
        """Whether the conversation's first message holds `marker`."""
        first = (self.body.get("messages") or [{}])[0].get("content")
        if isinstance(first, list):
            first = "".join(b.get("text", "") for b in first if isinstance(b, dict))
        return isinstance(first, str) and marker in first


@dataclass
class _State:
    turns: list
    subagent_turns: list = field(default_factory=list)
    subagent_marker: Optional[str] = None
    requests: list = field(default_factory=list)
    failures: list = field(default_factory=list)
    lock: threading.Lock = field(default_factory=threading.Lock)
    next_turn: int = 0
    next_subagent_turn: int = 0

    def is_subagent(self, request: Request) -> bool:
        return self.subagent_marker is not None and request.opens_with(self.subagent_marker)


def _message(model: str, content: list, stop_reason: str) -> dict:
    return {
        "id": f"msg_stand_in_{next(_ids)}",
        "type": "message",
        "role": "assistant",
        "model": model,
        "content": content,
        "stop_reason": stop_reason,
        "stop_sequence": None,
        "usage": {"input_tokens": 10, "output_tokens": 5},
    }


def _content(turn: Turn) -> tuple:
    if turn.bash is not None:
        block = {
            "type": "tool_use",
            "id": f"toolu_stand_in_{next(_ids)}",
            "name": "Bash",
            "input": {"command": turn.bash, "description": "scripted step"},
        }
        return [block], "tool_use"
    if turn.tool is not None:
        name, tool_input = turn.tool
        return [{"type": "tool_use", "id": f"toolu_stand_in_{next(_ids)}", "name": name,
                 "input": tool_input}], "tool_use"
    return [{"type": "text", "text": turn.text}], "end_turn"


def _events(model: str, content: list, stop_reason: str):
    start = _message(model, [], None)
    start["usage"]["output_tokens"] = 0
    yield "message_start", {"type": "message_start", "message": start}
    for index, block in enumerate(content):
        if block["type"] == "text":
            opening = {"type": "text", "text": ""}
            delta = {"type": "text_delta", "text": block["text"]}
        else:
            opening = dict(block, input={})
            delta = {"type": "input_json_delta", "partial_json": json.dumps(block["input"])}
        yield "content_block_start", {
            "type": "content_block_start",
            "index": index,
            "content_block": opening,
        }
        yield "content_block_delta", {"type": "content_block_delta", "index": index, "delta": delta}
        yield "content_block_stop", {"type": "content_block_stop", "index": index}
    yield "message_delta", {
        "type": "message_delta",
        "delta": {"stop_reason": stop_reason, "stop_sequence": None},
        "usage": {"output_tokens": 5},
    }
    yield "message_stop", {"type": "message_stop"}


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    state: _State  # set on the subclass each server makes

    def log_message(self, *args):  # the host's traffic is the test's business, not the log's
        pass

    def _send_json(self, payload: dict, status: int = 200):
        data = json.dumps(payload).encode()
        self.send_response(status)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        self._send_json({})

    def do_HEAD(self):
        self.send_response(200)
        self.send_header("content-length", "0")
        self.end_headers()

    def do_POST(self):
        length = int(self.headers.get("content-length") or 0)
        raw = self.rfile.read(length) if length else b""
        try:
            body = json.loads(raw) if raw else {}
        except ValueError:
            body = {}
        path = self.path.split("?", 1)[0]
        if path == "/v1/messages/count_tokens":
            self._send_json({"input_tokens": 10})
            return
        if path != "/v1/messages":
            self._send_json({})
            return
        request = Request(self.path, body)
        state = self.state
        turn = Turn(text="ok")
        with state.lock:
            state.requests.append(request)
            if request.is_main and state.is_subagent(request):
                if state.next_subagent_turn < len(state.subagent_turns):
                    turn = state.subagent_turns[state.next_subagent_turn]
                else:
                    turn = Turn(text="done")
                state.next_subagent_turn += 1
            elif request.is_main:
                if state.next_turn < len(state.turns):
                    turn = state.turns[state.next_turn]
                else:
                    turn = Turn(text="done")
                state.next_turn += 1
        if turn.before is not None:
            try:
                turn.before()
            except Exception as e:  # reported by the scenario, which owns the failure
                with state.lock:
                    state.failures.append(f"scripted step failed: {e!r}")
        content, stop_reason = _content(turn)
        model = body.get("model", "stand-in")
        if body.get("stream"):
            self._stream(model, content, stop_reason)
        else:
            self._send_json(_message(model, content, stop_reason))

    def _stream(self, model: str, content: list, stop_reason: str):
        chunks = [
            f"event: {name}\ndata: {json.dumps(data)}\n\n".encode()
            for name, data in _events(model, content, stop_reason)
        ]
        self.send_response(200)
        self.send_header("content-type", "text/event-stream")
        self.send_header("cache-control", "no-cache")
        self.send_header("content-length", str(sum(len(c) for c in chunks)))
        self.end_headers()
        for chunk in chunks:
            self.wfile.write(chunk)
        self.wfile.flush()


class ModelStandIn:
    """Serves on 127.0.0.1 at a free port from the moment it is made until close()."""

    def __init__(self, turns: list, subagent_turns: tuple = (), subagent_marker: str = None):
        self._state = _State(list(turns), list(subagent_turns), subagent_marker)
        handler = type("Handler", (_Handler,), {"state": self._state})
        self._server = ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self._server.daemon_threads = True
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self._server.server_address[1]}"

    def requests(self) -> list:
        with self._state.lock:
            return list(self._state.requests)

    def main_requests(self) -> list:
        """The main agent's requests that carry the tool list, in order."""
        return [r for r in self.requests() if r.is_main and not self._state.is_subagent(r)]

    def subagent_requests(self) -> list:
        return [r for r in self.requests() if r.is_main and self._state.is_subagent(r)]

    def failures(self) -> list:
        with self._state.lock:
            return list(self._state.failures)

    def close(self):
        self._server.shutdown()
        self._server.server_close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
