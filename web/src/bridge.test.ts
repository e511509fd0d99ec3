import { describe, expect, it } from "vitest";
import { client_commands } from "@/api/client-commands";
import { invoke } from "@/bridge";
import { install_fake_commands, reject } from "@/testing/fake-commands";

describe("bridge", () => {
  it("drops undefined members, keeps null ones, and passes the answer through", async () => {
    const shell = install_fake_commands({ register: () => ({ success: true, token: "t" }) });
    const answer = await client_commands.register({
      email: "a@b.cn",
      password: "secret1",
      verify_code: "1234",
      invite_code: undefined,
      sales_invite_code: undefined,
    });
    expect(answer).toEqual({ success: true, token: "t" });
    expect(shell.calls[0]).toEqual({
      cmd: "register",
      args: { params: { email: "a@b.cn", password: "secret1", verify_code: "1234" } },
    });
    expect(Object.keys(shell.calls[0].args.params as object)).not.toContain("invite_code");

    await client_commands.set_jwt_token(null);
    expect(shell.calls_of("set_jwt_token")).toEqual([{ token: null }]);
  });

  it.each([
    ["a text", reject("获取节点信息失败: UNAUTHORIZED"), "获取节点信息失败: UNAUTHORIZED"],
    ["an error", () => Promise.reject(new Error("boom")), "boom"],
    ["an object", () => Promise.reject({ code: 1 }), '{"code":1}'],
  ])("rejects with one text when the shell rejects with %s", async (_name, body, text) => {
    install_fake_commands({ get_node_information: body });
    await expect(client_commands.get_node_information()).rejects.toBe(text);
  });

  it("rejects unknown commands and a missing shell", async () => {
    install_fake_commands();
    await expect(invoke("nope")).rejects.toBe("Command nope not found");
    delete window.quorvane;
    await expect(invoke("vpn_status")).rejects.toBe("desktop bridge unavailable");
  });
});
