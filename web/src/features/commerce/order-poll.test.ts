import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { start_order_poll } from "@/features/commerce/lib/order-poll";

describe("the order-status poll", () => {
  beforeEach(() => void vi.useFakeTimers());
  afterEach(() => void vi.useRealTimers());

  // Each question waits until the test answers it.
  function slow_backend() {
    const answers: ((paid: boolean) => void)[] = [];
    const is_paid = vi.fn(() => new Promise<boolean>((resolve) => answers.push(resolve)));
    return { is_paid, answer: (i: number, paid: boolean) => answers[i](paid) };
  }

  it("asks again only after the last answer came, and reports a payment once", async () => {
    const backend = slow_backend();
    const on_paid = vi.fn();
    start_order_poll(backend.is_paid, on_paid, 3000);
    await vi.advanceTimersByTimeAsync(2999);
    expect(backend.is_paid).toHaveBeenCalledTimes(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(backend.is_paid).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(9000); // three ticks while the first question is open
    expect(backend.is_paid).toHaveBeenCalledTimes(1);
    backend.answer(0, false);
    await vi.advanceTimersByTimeAsync(3000);
    expect(backend.is_paid).toHaveBeenCalledTimes(2);
    backend.answer(1, true);
    await vi.advanceTimersByTimeAsync(30000);
    expect(on_paid).toHaveBeenCalledTimes(1);
    expect(backend.is_paid).toHaveBeenCalledTimes(2);
  });

  it("goes on after a failed question and stays silent once stopped", async () => {
    const is_paid = vi.fn().mockRejectedValueOnce("获取支付状态失败: Network error").mockResolvedValue(false);
    const on_paid = vi.fn();
    const stop = start_order_poll(is_paid, on_paid, 3000);
    await vi.advanceTimersByTimeAsync(6000);
    expect(is_paid).toHaveBeenCalledTimes(2);
    is_paid.mockResolvedValue(true);
    stop();
    await vi.advanceTimersByTimeAsync(9000);
    expect(is_paid).toHaveBeenCalledTimes(2);
    expect(on_paid).not.toHaveBeenCalled();
  });

  it("drops an answer that arrives after the poll was stopped", async () => {
    let answer: (paid: boolean) => void = () => {};
    const on_paid = vi.fn();
    const stop = start_order_poll(() => new Promise((resolve) => (answer = resolve)), on_paid, 3000);
    await vi.advanceTimersByTimeAsync(3000);
    stop();
    answer(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(on_paid).not.toHaveBeenCalled();
  });
});
