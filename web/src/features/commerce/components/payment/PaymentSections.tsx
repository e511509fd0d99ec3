import { AlertCircle, Check } from "lucide-react";
import type { Package } from "@/api/types";
import { Spinner } from "@/components/Spinner";
import type { Coupon } from "@/features/commerce/hooks/useCoupon";
import { package_traffic_text, validity_text } from "@/features/commerce/lib/commerce";
import { format_yuan } from "@/lib/format";

export function PackageSummary({ entry }: { entry: Package }) {
  return (
    <section aria-label="套餐" className="overflow-hidden rounded-2xl bg-white">
      <div className="p-3 text-white" style={{ background: "#4ECDC4" }}>
        <h3 className="font-bold">{entry.name}</h3>
        {entry.comment && <p className="text-xs">{entry.comment}</p>}
      </div>
      <div className="grid grid-cols-2 p-3 text-center text-sm">
        <div>
          <p className="font-bold">{package_traffic_text(entry.traffic)}</p>
          <p className="text-xs" style={{ color: "#7F8C8D" }}>套餐流量</p>
        </div>
        <div>
          <p className="font-bold">{validity_text(entry.validDays)}</p>
          <p className="text-xs" style={{ color: "#7F8C8D" }}>有效期限</p>
        </div>
      </div>
    </section>
  );
}

export function PriceBreakdown({ original, discount, final }: { original: number; discount: number; final: number }) {
  return (
    <section aria-label="价格明细" className="flex flex-col gap-2 rounded-2xl bg-white p-4 text-sm">
      <h3 className="font-semibold">价格明细</h3>
      <p className="flex justify-between">
        <span>套餐原价</span>
        <span>{format_yuan(original)}</span>
      </p>
      {discount > 0 && (
        <p className="flex justify-between" style={{ color: "#10B981" }}>
          <span>
            优惠券抵扣 <span className="rounded bg-emerald-50 px-1 text-xs">优惠</span>
          </span>
          <span>-{format_yuan(discount)}</span>
        </p>
      )}
      <p className="flex justify-between">
        <span>实付金额</span>
        <span style={{ color: "#FF6B6B" }}>{format_yuan(final)}</span>
      </p>
    </section>
  );
}

export function CouponSection({ coupon }: { coupon: Coupon }) {
  const { applied } = coupon;
  return (
    <section aria-label="优惠券" className="flex flex-col gap-2 rounded-2xl bg-white p-4 text-sm">
      <h3 className="flex items-center gap-2 font-semibold">
        优惠券
        {applied && <span className="rounded bg-emerald-50 px-1 text-xs" style={{ color: "#10B981" }}>已使用</span>}
      </h3>
      <div className="flex gap-2">
        <input
          aria-label="优惠码"
          value={coupon.text}
          disabled={applied}
          placeholder="输入优惠码"
          onChange={(e) => coupon.setText(e.target.value)}
          className="min-w-0 flex-1 rounded-xl border border-gray-200 px-3 uppercase"
        />
        {applied ? (
          <button type="button" onClick={coupon.remove} style={{ background: "#FF6B6B" }}>
            移除
          </button>
        ) : (
          <button type="button" disabled={!coupon.code || coupon.validating} onClick={coupon.validate} className="disabled:opacity-50">
            {coupon.validating ? <Spinner /> : "使用"}
          </button>
        )}
      </div>
      {coupon.message && (
        <p role="status" className="flex items-center gap-1 text-xs" style={{ color: applied ? "#10B981" : "#FF6B6B" }}>
          {applied ? <Check size={12} aria-hidden="true" /> : <AlertCircle size={12} aria-hidden="true" />}
          {coupon.message}
        </p>
      )}
    </section>
  );
}
