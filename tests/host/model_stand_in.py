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
from dataclasses import dataclass, field
from typing import Callable, Optional

from host_driver import LoopbackHandler, LoopbackServer, Recorded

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
class _State(Recorded):
    turns: list = field(default_factory=list)
    subagent_turns: list = field(default_factory=list)
    subagent_marker: Optional[str] = None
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


class _Handler(LoopbackHandler):
    state: _State

    def do_GET(self):
        self.send_json({})

    def do_HEAD(self):
        self.send_response(200)
        self.send_header("content-length", "0")
        self.end_headers()

    def do_POST(self):
        body = self.read_json()
        path = self.path.split("?", 1)[0]
        if path == "/v1/messages/count_tokens":
            self.send_json({"input_tokens": 10})
            return
        if path != "/v1/messages":
            self.send_json({})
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
        self.run_step(turn.before)
        content, stop_reason = _content(turn)
        model = body.get("model", "stand-in")
        if body.get("stream"):
            events = b"".join(f"event: {name}\ndata: {json.dumps(data)}\n\n".encode()
                              for name, data in _events(model, content, stop_reason))
            self.send_bytes(events, "text/event-stream", (("cache-control", "no-cache"),))
        else:
            self.send_json(_message(model, content, stop_reason))


class ModelStandIn(LoopbackServer):
    """Serves on 127.0.0.1 at a free port from the moment it is made until close()."""

    def __init__(self, turns: list, subagent_turns: tuple = (), subagent_marker: str = None):
        super().__init__(_Handler, _State(turns=list(turns), subagent_turns=list(subagent_turns),
                                          subagent_marker=subagent_marker))

    def main_requests(self) -> list:
        """The main agent's requests that carry the tool list, in order."""
        return [r for r in self.requests() if r.is_main and not self._state.is_subagent(r)]

    def subagent_requests(self) -> list:
        return [r for r in self.requests() if r.is_main and self._state.is_subagent(r)]
