// Calls commands through the bridge and hands everything it saw to smoke_report, which prints it
// and closes the window.
const bridge = window.quorvane;
const settle = (call) => call.then((ok) => ({ ok }), (err) => ({ err }));

const report = {};
report.greet = await settle(bridge.invoke("greet", { name: "Xvfb" }));
report.unknown = await settle(bridge.invoke("Greet", { name: "Xvfb" }));
report.missing = await settle(bridge.invoke("greet", {}));
report.bytes = await settle(bridge.invoke("greet", new Uint8Array([1, 2])));
report.task = await settle(bridge.invoke("smoke_task", { value: [1, "two", null] }));
await bridge.invoke("smoke_copy", { text: " " + btoa(JSON.stringify({ qd: "QD-7" })) + "\n" });
report.clipboard = await settle(bridge.invoke("read_channel_from_clipboard", {}));
await new Promise((loaded) =>
  document.readyState === "complete" ? loaded() : addEventListener("load", loaded));
report.background = getComputedStyle(document.body).backgroundColor;
report.size = [window.innerWidth, window.innerHeight];
report.notFound = (await fetch("/missing.js")).status;
// What an earlier run of the window left in local storage, then this run's own value.
report.stored = localStorage.getItem("smoke-kept");
localStorage.setItem("smoke-kept", "kept by the first run");
document.title = report.greet.ok ?? "greet failed";
await bridge.invoke("smoke_report", { report: JSON.stringify(report) });
