import { Calendar, Check, Gauge, Mail, User } from "lucide-react";
import type { UserInfo } from "@/api/types";
import { Badge } from "@/components/Badge";
import { Tile } from "@/features/profile/components/sections/Tile";
import { is_guest_email, usage_colour, usage_percent } from "@/features/profile/lib/profile";
import { useCopiedMark } from "@/hooks/useCopiedMark";
import { format_traffic } from "@/lib/format";

interface AccountCardProps {
  user: UserInfo | null;
  // Why the account could not be loaded.
  failure: string;
  expiry: string | null;
  onBindEmail: () => void;
}

// Status, e-mail (copied on a press), the guest's binding button, usage and expiry.
export function AccountCard({ user, failure, expiry, onBindEmail }: AccountCardProps) {
  const [emailCopied, copyEmail] = useCopiedMark();
  const percent = usage_percent(user);
  const colour = usage_colour(percent);
  const pill = !user
    ? failure
      ? { text: "✗ 加载失败", colour: "#FF6B6B" }
      : { text: "⏳ 加载中", colour: "#F59E0B" }
    : user.is_active
      ? { text: "✓ 已激活", colour: "#4ECDC4" }
      : { text: "✗ 未激活", colour: "#FF6B6B" };

  return (
    <section aria-label="账户信息" className="flex flex-col gap-3 bg-white p-5" style={{ borderRadius: 24 }}>
      <div className="flex items-center gap-2">
        <Tile colour="#4ECDC4" Icon={User} />
        <div className="flex-1">
          <h2 className="text-sm font-bold">账户信息</h2>
          <p className="text-xs" style={{ color: "#7F8C8D" }}>
            查看账号状态与流量
          </p>
        </div>
        <Badge colour={pill.colour}>{pill.text}</Badge>
      </div>
      {failure && !user && (
        <p role="alert" className="text-xs" style={{ color: "#FF6B6B" }}>
          获取用户信息失败: {failure}
        </p>
      )}
      <button
        type="button"
        onClick={() => copyEmail(user?.email ?? "")}
        className="flex items-center gap-2 text-left text-sm"
        style={{ background: "#F8FAFB", color: "#2C3E50" }}
      >
        <Mail size={16} aria-hidden="true" />
        <span>邮箱</span>
        <span className="ml-auto truncate">{user ? (user.email ?? "") : failure ? "—" : "加载中..."}</span>
        {emailCopied && <Check size={14} aria-label="已复制" />}
      </button>
      {user && is_guest_email(user.email) && (
        <button type="button" onClick={onBindEmail} className="flex items-center justify-center gap-2">
          <Mail size={16} aria-hidden="true" />
          绑定邮箱
        </button>
      )}
      {user && (
        <div className="flex flex-col gap-1 rounded-xl p-3 text-xs" style={{ background: `${colour}1A` }}>
          <div className="flex items-center gap-2">
            <Gauge size={14} aria-hidden="true" style={{ color: colour }} />
            <span>流量使用</span>
            <span className="ml-auto">
              {format_traffic(user.used_traffic ?? 0)} / {format_traffic(user.total_traffic ?? 0)}
            </span>
          </div>
          <div className="w-full rounded-full bg-white" style={{ height: 12 }}>
            <div data-testid="usage-bar" className="rounded-full" style={{ height: 12, width: `${percent}%`, background: colour }} />
          </div>
          <span>剩余: {format_traffic(user.remaining_traffic ?? 0)}</span>
        </div>
      )}
      {expiry && (
        <div className="flex items-center gap-2 rounded-xl bg-amber-50 p-2 text-xs">
          <Calendar size={14} aria-hidden="true" color="#F59E0B" />
          <span>过期时间</span>
          <span className="ml-auto">{expiry}</span>
        </div>
      )}
    </section>
  );
}
