import { ChevronRight, CreditCard } from "lucide-react";
import { QRCodeSVG } from "qrcode.react";
import { Sheet } from "@/components/Sheet";
import { Spinner } from "@/components/Spinner";
import type { PayType } from "@/features/commerce/lib/commerce";
import { format_yuan } from "@/lib/format";

export const PAY_COLOUR: Record<PayType, string> = { alipay: "#1677FF", wxpay: "#07C160" };

const PAY_TYPES: [PayType, string][] = [
  ["alipay", "支付宝"],
  ["wxpay", "微信支付"],
];

const QUIET = { background: "#ECF0F1", color: "#2C3E50" };

export function PayTypeSheet({ onChoose, onCancel }: { onChoose: (type: PayType) => void; onCancel: () => void }) {
  return (
    <Sheet label="选择支付方式" slide className="p-5">
      <div className="mx-auto mb-3 h-1 w-10 rounded-full bg-gray-300" aria-hidden="true" />
      <h3 className="font-bold">选择支付方式</h3>
      <p className="mb-3 text-xs" style={{ color: "#7F8C8D" }}>请选择您的支付方式</p>
      {PAY_TYPES.map(([type, name]) => (
        <button
          key={type}
          type="button"
          onClick={() => onChoose(type)}
          className="mb-2 flex w-full items-center gap-3 text-left"
          style={{ background: "#FFFFFF", color: "#2C3E50", border: "1px solid #E5E7EB" }}
        >
          <CreditCard size={18} aria-hidden="true" color={PAY_COLOUR[type]} />
          <span className="flex-1">{name}</span>
          <ChevronRight size={16} aria-hidden="true" />
        </button>
      ))}
      <button type="button" onClick={onCancel} className="w-full" style={QUIET}>
        取消
      </button>
    </Sheet>
  );
}

export function QrSheet({ content, payType, amount, onCancel }: { content: string; payType: PayType; amount: number; onCancel: () => void }) {
  const colour = PAY_COLOUR[payType];
  const provider = payType === "wxpay" ? "微信" : "支付宝";
  return (
    <Sheet label={`${provider}支付`} z={50} className="flex flex-col items-center gap-2 p-5 text-sm">
      <h3 className="flex items-center gap-2 font-bold" style={{ color: colour }}>
        <CreditCard size={18} aria-hidden="true" />
        {provider}支付
      </h3>
      <p>请使用{provider}扫描下方二维码完成支付</p>
      <div className="rounded-xl bg-white" style={{ padding: 12, border: `2px solid ${colour}50` }}>
        <QRCodeSVG value={content} size={160} level="M" marginSize={0} fgColor={colour} bgColor="#FFFFFF" title="支付二维码" />
      </div>
      <p className="text-xs">可截图保存后，打开{provider}扫一扫识别付款</p>
      <p>
        支付金额 <span className="font-bold" style={{ color: "#FF6B6B" }}>{format_yuan(amount)}</span>
      </p>
      <p className="flex items-center gap-2 text-xs">
        <Spinner colour={colour} size={14} /> 等待支付中...
      </p>
      <p className="text-xs" style={{ color: "#7F8C8D" }}>
        支付完成后可能需要等待1-2分钟到账。如长时间未到账，请前往「用户反馈」提交问题。
      </p>
      <button type="button" onClick={onCancel} className="w-full" style={QUIET}>
        取消支付
      </button>
    </Sheet>
  );
}
