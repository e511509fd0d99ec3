import { log } from "@/lib/log";

// Asks whether one order is paid, every `interval_ms`, the first time one interval after the
// start. A question still unanswered when the next tick comes holds that tick back, so two
// never run at once; `on_paid` fires once, and nothing fires after `stop`.
export function start_order_poll(is_paid: () => Promise<boolean>, on_paid: () => void, interval_ms: number): () => void {
  let stopped = false;
  let asking = false;
  const stop = () => {
    stopped = true;
    clearInterval(timer);
  };
  const timer = setInterval(() => {
    if (stopped || asking) return;
    asking = true;
    is_paid()
      .then((paid) => {
        if (!paid || stopped) return;
        stop();
        on_paid();
      })
      .catch((reason) => log.error("轮询支付状态失败:", reason))
      .finally(() => {
        asking = false;
      });
  }, interval_ms);
  return stop;
}
