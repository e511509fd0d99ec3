import {
  Calendar,
  Check,
  ChevronRight,
  Clock,
  Copy,
  Crown,
  Gauge,
  Globe,
  Hash,
  Link,
  Mail,
  MessageSquare,
  Receipt,
  User,
  Users,
  type LucideIcon,
} from "lucide-react";
import { useEffect, useRef, useState, type ReactNode } from "react";
import { client_commands } from "@/api/client-commands";
import type { UserInfo } from "@/api/types";
import { TelegramCard } from "@/components/TelegramCard";
import { date_time_text, is_guest_email, profile_expiry_text, usage_colour, usage_percent } from "@/features/profile/lib/profile";
import type { SubPage } from "@/lib/navigation";
import { track_ui_event } from "@/lib/analytics";
import { TRACK_EVENTS } from "@/lib/constants";
import { format_traffic } from "@/lib/format";

const COPIED_MS = 2000;

const QUICK_ACTIONS: { key: SubPage; label: string; Icon: LucideIcon; colour: string }[] = [
  { key: "invitations", label: "我的邀请", Icon: Users, colour: "#AA96DA" },
  { key: "orders", label: "我的订单", Icon: Receipt, colour: "#4ECDC4" },
  { key: "feedback", label: "用户反馈", Icon: MessageSquare, colour: "#FF6B6B" },
  { key: "bind_channel", label: "绑定渠道", Icon: Link, colour: "#FFE66D" },
];

function useCopiedMark(): [boolean, (text: string) => void] {
  const [copied, setCopied] = useState(false);
  const copy = (text: string) => {
    navigator.clipboard
      .writeText(text)
      .then(() => {
        setCopied(true);
        setTimeout(() => setCopied(false), COPIED_MS);
      })
      .catch((reason) => console.error("复制失败:", reason));
  };
  return [copied, copy];
}

export function ProfileTab({ onNavigate }: { onNavigate: (page: SubPage) => void }) {
  const [user, setUser] = useState<UserInfo | null>(null);
  const [telegramUrl, setTelegramUrl] = useState("");
  const [emailCopied, copyEmail] = useCopiedMark();
  const [codeCopied, copyCode] = useCopiedMark();
  const started = useRef(false);

  useEffect(() => {
    if (started.current) return;
    started.current = true;
    track_ui_event(TRACK_EVENTS.PAGE_PROFILE);
    client_commands
      .get_user_info()
      .then(setUser)
      .catch((reason) => console.error("获取用户信息失败:", reason));
    client_commands
      .get_app_config()
      .then((answer) => {
        const tg = answer?.configs?.find((c) => c.config_key === "tg")?.config_value;
        if (tg) setTelegramUrl(tg);
      })
      .catch((reason) => console.error("获取应用配置失败:", reason));
  }, []);

  const percent = usage_percent(user);
  const colour = usage_colour(percent);
  const expiry = user?.expire_at ? profile_expiry_text(user.expire_at, Date.now()) : null;
  const pill = !user
    ? { text: "⏳ 加载中", colour: "#F59E0B" }
    : user.is_active
      ? { text: "✓ 已激活", colour: "#4ECDC4" }
      : { text: "✗ 未激活", colour: "#FF6B6B" };

  return (
    <div className="mx-auto flex w-full max-w-sm flex-col gap-4 pb-4">
      <section aria-label="账户信息" className="flex flex-col gap-3 bg-white p-5" style={{ borderRadius: 24 }}>
        <div className="flex items-center gap-2">
          <Tile colour="#4ECDC4" Icon={User} />
          <div className="flex-1">
            <h2 className="text-sm font-bold">账户信息</h2>
            <p className="text-xs" style={{ color: "#7F8C8D" }}>
              查看账号状态与流量
            </p>
          </div>
          <span className="rounded-full px-2 text-xs" style={{ color: pill.colour, background: `${pill.colour}1A` }}>
            {pill.text}
          </span>
        </div>
        <button
          type="button"
          onClick={() => copyEmail(user?.email ?? "")}
          className="flex items-center gap-2 text-left text-sm"
          style={{ background: "#F8FAFB", color: "#2C3E50" }}
        >
          <Mail size={16} aria-hidden="true" />
          <span>邮箱</span>
          <span className="ml-auto truncate">{user ? (user.email ?? "") : "加载中..."}</span>
          {emailCopied && <Check size={14} aria-label="已复制" />}
        </button>
        {user && is_guest_email(user.email) && (
          <button type="button" onClick={() => onNavigate("bind_email")} className="flex items-center justify-center gap-2">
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
              <div
                data-testid="usage-bar"
                className="rounded-full"
                style={{ height: 12, width: `${percent}%`, background: colour }}
              />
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

      <button
        type="button"
        onClick={() => onNavigate("packages")}
        className="flex items-center gap-3 text-left"
        style={{ background: "#FFFFFF", color: "#2C3E50", borderRadius: 24 }}
      >
        <Crown size={20} aria-hidden="true" color="#F59E0B" />
        <span className="flex flex-1 flex-col">
          <span className="text-sm font-bold">购买套餐</span>
          <span className="text-xs" style={{ color: "#7F8C8D" }}>
            解锁更快线路与更多流量
          </span>
        </span>
        <ChevronRight size={18} aria-hidden="true" />
      </button>

      <section aria-label="快捷操作" className="flex flex-col gap-3 bg-white p-5" style={{ borderRadius: 24 }}>
        <div className="flex items-center gap-2">
          <Tile colour="#FFE66D" Icon={Crown} />
          <h2 className="text-sm font-bold">快捷操作</h2>
        </div>
        <div className="grid grid-cols-2 gap-2">
          {QUICK_ACTIONS.filter((a) => a.key !== "bind_channel" || (user && !user.sales_code)).map(
            ({ key, label, Icon, colour: tint }) => (
              <button
                key={key}
                type="button"
                onClick={() => onNavigate(key)}
                className="flex flex-col items-center gap-1 text-xs"
                style={{ background: `${tint}1A`, color: tint }}
              >
                <Tile colour={tint} Icon={Icon} />
                {label}
              </button>
            ),
          )}
        </div>
      </section>

      {telegramUrl && <TelegramCard telegramUrl={telegramUrl} />}

      <section aria-label="账户详情" className="flex flex-col bg-white p-5" style={{ borderRadius: 24 }}>
        <div className="mb-2 flex items-center gap-2">
          <Tile colour="#4ECDC4" Icon={User} />
          <h2 className="text-sm font-bold">账户信息</h2>
        </div>
        <Row Icon={Hash} label="用户ID">
          {user ? `${user.id.slice(0, 8)}...` : "加载中..."}
        </Row>
        <Row Icon={Users} label="邀请码">
          {user?.my_invite_code ? (
            <>
              <span style={{ color: "#AA96DA" }}>{user.my_invite_code}</span>
              <button
                type="button"
                aria-label="复制邀请码"
                onClick={() => copyCode(user.my_invite_code ?? "")}
                className="ml-1 p-1"
                style={{ background: "transparent", color: "#AA96DA" }}
              >
                {codeCopied ? <Check size={14} aria-hidden="true" /> : <Copy size={14} aria-hidden="true" />}
              </button>
            </>
          ) : (
            "—"
          )}
        </Row>
        <Row Icon={Clock} label="上次登录">
          {date_time_text(user?.last_login_at)}
        </Row>
        <Row Icon={Globe} label="登录IP">
          {user?.last_login_ip || "N/A"}
        </Row>
        <Row Icon={Calendar} label="套餐到期">
          {expiry ?? "N/A"}
        </Row>
      </section>
    </div>
  );
}

function Tile({ colour, Icon }: { colour: string; Icon: LucideIcon }) {
  return (
    <span aria-hidden="true" className="rounded-lg p-1.5" style={{ background: `${colour}26`, color: colour }}>
      <Icon size={16} />
    </span>
  );
}

function Row({ Icon, label, children }: { Icon: LucideIcon; label: string; children: ReactNode }) {
  return (
    <div className="flex items-center gap-2 border-b py-2 text-xs last:border-b-0" style={{ borderColor: "#4ECDC426" }}>
      <Icon size={14} aria-hidden="true" color="#4ECDC4" />
      <span>{label}</span>
      <span className="ml-auto flex items-center">{children}</span>
    </div>
  );
}
