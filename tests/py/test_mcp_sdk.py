"""zv-mcp driven by the official MCP Python SDK as an assistant's host would drive it, over stdio,
with one environment bound to a storage server that never answers."""
import json

import anyio
from mcp import ClientSession, StdioServerParameters
from mcp.client.stdio import stdio_client

import support
from mcp_support import TOOLS, environ, rebound


def test_sdk_client_is_never_held_up_by_a_stalled_server(world, stall, tmp_path):
    home, _, _ = world
    f = rebound(home, tmp_path, "stall.toml", acme_dev=stall.url)
    params = StdioServerParameters(command=support.program_path("zv-mcp"),
                                   args=["--config", str(f), "--call-timeout", "3"], env=environ(home))

    async def session_run():
        async with stdio_client(params) as (read, write), ClientSession(read, write) as session:
            init = await session.initialize()
            assert init.server_info.name == "zv-mcp"
            assert {t.name for t in (await session.list_tools()).tools} == TOOLS

            done = []

            async def stalled():
                done.append(await session.call_tool("list_names", {"env": "acme/dev"}))

            async with anyio.create_task_group() as tg:
                tg.start_soon(stalled)
                with anyio.fail_after(30):
                    while not stall.held:  # zv-mcp is waiting on the silent server
                        await anyio.sleep(0.01)
                await session.send_ping()
                assert not done
            result = done[0]
            assert result.is_error and "no answer within 3 s" in result.content[0].text

            # Abandoning a call sends notifications/cancelled; the session goes on.
            with anyio.move_on_after(0.2):
                await session.call_tool("vault_status", {"env": "acme/dev"})
            result = await session.call_tool("audit_log", {"env": "acme", "limit": 2.0})
            assert not result.is_error, result.content[0].text
            assert len(json.loads(result.content[0].text)["rows"]) == 2

    try:
        anyio.run(session_run)
    finally:
        stall.close()


def test_sixty_concurrent_sdk_calls_on_one_server_are_all_answered(world):
    # Every environment of a project shares one storage server; a client fanning out over them
    # meets the calls past that server's share, which wait their turn.
    home, _, _ = world
    params = StdioServerParameters(command=support.program_path("zv-mcp"), args=[], env=environ(home))

    async def session_run():
        async with stdio_client(params) as (read, write), ClientSession(read, write) as session:
            await session.initialize()
            results = []

            async def one(i):
                env = ("acme", "acme/dev")[i % 2]
                results.append((env, await session.call_tool("list_names", {"env": env})))

            with anyio.fail_after(60):
                async with anyio.create_task_group() as tg:
                    for i in range(60):
                        tg.start_soon(one, i)
            refused = [r.content[0].text for _, r in results if r.is_error]
            assert (len(results), refused) == (60, [])
            assert {json.loads(r.content[0].text)["env"] for _, r in results} == {"acme", "acme/dev"}

    anyio.run(session_run)
