import { useState } from "react";
import { client_commands } from "@/api/client-commands";
import { failure_text_zh } from "@/lib/error-text";
import { log } from "@/lib/log";

// The coupon of a payment: always checked against the original amount.
export function useCoupon(original: number, clear_page_error: () => void) {
  const [text, setText] = useState("");
  const [applied, setApplied] = useState(false);
  const [message, setMessage] = useState("");
  const [discount, setDiscount] = useState(0);
  const [validating, setValidating] = useState(false);
  const code = text.trim().toUpperCase();

  const settle = (ok: boolean, yuan: number, note: string) => {
    setApplied(ok);
    setDiscount(yuan);
    setMessage(note);
  };

  const validate = async () => {
    if (!code) return;
    setValidating(true);
    clear_page_error();
    try {
      const answer = await client_commands.validate_coupon({ coupon_code: code, order_amount: original });
      if (answer?.valid === true) settle(true, (answer.discount_amount || 0) / 100, answer.message || "优惠券验证成功");
      else settle(false, 0, answer?.message || "优惠券无效");
    } catch (reason) {
      log.error("验证优惠券失败:", reason);
      settle(false, 0, failure_text_zh(reason));
    } finally {
      setValidating(false);
    }
  };

  const remove = () => {
    setText("");
    settle(false, 0, "");
  };

  return { text, setText: (v: string) => setText(v.toUpperCase()), code, applied, message, discount, validating, validate: () => void validate(), remove };
}

export type Coupon = ReturnType<typeof useCoupon>;
