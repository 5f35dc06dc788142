"""Loopback stand-ins for the model APIs of the other hosts: the Responses API (Codex, Qwen Code)
and the Gemini API (Gemini CLI).

Each answers the main turn from a list of model_stand_in.Turn objects, one per request that
carries the tool list; a request without tools (a title, a routing or next-speaker check) gets
plain text. A Turn's `bash` becomes a call of the host's shell tool. Every request body is
recorded, so a test reads exactly what reached the model.
"""

import itertools
import json
from dataclasses import dataclass, field

from host_driver import LoopbackHandler, LoopbackServer, Recorded
from model_stand_in import Turn

_ids = itertools.count(1)


@dataclass
class ApiRequest:
    path: str
    body: dict

    @property
    def is_main(self) -> bool:
        return bool(self.body.get("tools"))


@dataclass
class ShellTool:
    """How a host names its shell tool and the command argument."""

    name: str
    argument: str


class ResponsesApi:
    """POST .../responses, streamed as server-sent events."""

    def __init__(self, shell: ShellTool):
        self.shell = shell

    def accepts(self, path: str) -> bool:
        return path.endswith("/responses")

    def events(self, turn: Turn, body: dict) -> list:
        response_id = f"resp_stand_in_{next(_ids)}"
        if turn.bash is not None:
            call = {"type": "function_call", "id": f"fc_{next(_ids)}",
                    "call_id": f"call_{next(_ids)}", "name": self.shell.name,
                    "arguments": json.dumps({self.shell.argument: turn.bash}),
                    "status": "completed"}
            item = call
            middle = [("response.output_item.added",
                       {"output_index": 0, "item": dict(call, arguments="",
                                                        status="in_progress")}),
                      ("response.function_call_arguments.delta",
                       {"output_index": 0, "item_id": call["id"], "delta": call["arguments"]}),
                      ("response.function_call_arguments.done",
                       {"output_index": 0, "item_id": call["id"], "arguments": call["arguments"]})]
        else:
            item_id = f"msg_{next(_ids)}"
            part = {"type": "output_text", "text": turn.text, "annotations": []}
            item = {"type": "message", "id": item_id, "role": "assistant", "status": "completed",
                    "content": [part]}
            where = {"output_index": 0, "item_id": item_id, "content_index": 0}
            middle = [("response.output_item.added",
                       {"output_index": 0, "item": dict(item, content=[], status="in_progress")}),
                      ("response.content_part.added", dict(where, part=dict(part, text=""))),
                      ("response.output_text.delta", dict(where, delta=turn.text)),
                      ("response.output_text.done", dict(where, text=turn.text)),
                      ("response.content_part.done", dict(where, part=part))]
        usage = {"input_tokens": 10, "input_tokens_details": {"cached_tokens": 0},
                 "output_tokens": 5, "output_tokens_details": {"reasoning_tokens": 0},
                 "total_tokens": 15}
        shell = {"id": response_id, "object": "response", "created_at": 1,
                 "model": body.get("model", "stand-in"), "output": []}
        events = [("response.created", {"response": dict(shell, status="in_progress")}),
                  ("response.in_progress", {"response": dict(shell, status="in_progress")})]
        events += middle
        events += [("response.output_item.done", {"output_index": 0, "item": item}),
                   ("response.completed", {"response": dict(shell, status="completed",
                                                            output=[item], usage=usage)})]
        sequenced = []
        for n, (name, data) in enumerate(events):
            sequenced.append((name, dict({"type": name, "sequence_number": n}, **data)))
        return [f"event: {name}\ndata: {json.dumps(data)}\n\n".encode()
                for name, data in sequenced]


class GeminiApi:
    """POST /v1beta/models/{model}:streamGenerateContent?alt=sse (and :generateContent)."""

    def __init__(self, shell: ShellTool):
        self.shell = shell

    def accepts(self, path: str) -> bool:
        return ":streamGenerateContent" in path or ":generateContent" in path

    def candidate(self, turn: Turn, body: dict) -> dict:
        if turn.bash is not None:
            part = {"functionCall": {"name": self.shell.name,
                                     "args": {self.shell.argument: turn.bash}}}
        elif body.get("generationConfig", {}).get("responseMimeType") == "application/json":
            part = {"text": "{}"}  # the host's own checks ask for JSON: say nothing
        else:
            part = {"text": turn.text}
        return {"candidates": [{"content": {"role": "model", "parts": [part]},
                                "finishReason": "STOP", "index": 0}],
                "usageMetadata": {"promptTokenCount": 10, "candidatesTokenCount": 5,
                                  "totalTokenCount": 15},
                "modelVersion": "stand-in"}

    def events(self, turn: Turn, body: dict) -> list:
        return [f"data: {json.dumps(self.candidate(turn, body))}\n\n".encode()]


@dataclass
class _State(Recorded):
    turns: list = field(default_factory=list)
    next_turn: int = 0


class _Handler(LoopbackHandler):
    state: _State
    api: object

    def do_GET(self):
        self.send_json({})

    def do_POST(self):
        body = self.read_json()
        path = self.path.split("?", 1)[0]
        if not self.api.accepts(path):
            self.send_json({})
            return
        request = ApiRequest(self.path, body)
        state = self.state
        turn = Turn(text="ok")
        with state.lock:
            state.requests.append(request)
            if request.is_main:
                turn = (state.turns[state.next_turn] if state.next_turn < len(state.turns)
                        else Turn(text="done"))
                state.next_turn += 1
        self.run_step(turn.before)
        if ":generateContent" in path:  # the unstreamed form: one JSON body
            self.send_json(self.api.candidate(turn, body))
            return
        self.send_bytes(b"".join(self.api.events(turn, body)), "text/event-stream")


class ApiStandIn(LoopbackServer):
    """Serves `api` on 127.0.0.1 at a free port from the moment it is made until close()."""

    def __init__(self, api, turns: list):
        super().__init__(_Handler, _State(turns=list(turns)), api=api)

    def main_requests(self) -> list:
        return [r for r in self.requests() if r.is_main]
