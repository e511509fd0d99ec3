import { MessageSquare, Paperclip, Plus, Reply, Send, X } from "lucide-react";
import { useState } from "react";
import { useListLoad } from "@/features/account/hooks/useListLoad";
import { client_commands } from "@/api/client-commands";
import { LoadingRow } from "@/components/LoadingRow";
import { Spinner } from "@/components/Spinner";
import { Badge, FilterChips, PageHeader } from "@/features/account/components/shared";
import {
  FEEDBACK_STATUSES,
  feedback_list,
  feedback_platform,
  feedback_platform_label,
  status_look,
  to_feedback,
  type FeedbackEntry,
} from "@/features/account/lib/records";
import { format_date_time } from "@/lib/format";

const FILTERS: [string, string][] = [["", "全部"], ...Object.entries(FEEDBACK_STATUSES).map(([v, s]) => [v, s.label] as [string, string])];

export function FeedbackPage({ onBack }: { onBack: () => void }) {
  const [filter, setFilter] = useState("");
  const [entries, setEntries] = useState<FeedbackEntry[]>([]);
  const [composing, setComposing] = useState(false);
  const [text, setText] = useState("");
  const [submitting, setSubmitting] = useState(false);
  const [detail, setDetail] = useState<FeedbackEntry | null>(null);
  const [reloads, setReloads] = useState(0);

  const loading = useListLoad(
    () => client_commands.get_my_feedbacks({ page: 1, page_size: 50, status: filter || undefined }),
    (result) => setEntries(feedback_list(result).map((f) => to_feedback(f))),
    (reason) => {
      console.error("获取反馈列表失败:", reason);
      setEntries([]);
    },
    [filter, reloads],
  );

  const submit = async () => {
    const content = text.trim();
    if (!content) return;
    setSubmitting(true);
    try {
      await client_commands.submit_feedback({ platform: feedback_platform(navigator.userAgent), content });
      setText("");
      setComposing(false);
      setReloads((n) => n + 1);
    } catch (reason) {
      console.error("提交反馈失败:", reason);
      window.alert(`提交反馈失败: ${String(reason)}`);
    } finally {
      setSubmitting(false);
    }
  };

  return (
    <div className="min-h-screen w-full bg-gray-50 pb-28">
      <PageHeader title="用户反馈" onBack={onBack}>
        <button type="button" aria-label="新建反馈" onClick={() => setComposing(true)} className="rounded-full p-2">
          <Plus size={16} aria-hidden="true" />
        </button>
      </PageHeader>
      <FilterChips options={FILTERS} value={filter} onChange={setFilter} stretch />
      <main className="flex flex-col gap-2 px-4">
        {loading ? (
          <LoadingRow />
        ) : entries.length === 0 ? (
          <div className="flex flex-col items-center gap-1 py-10 text-sm" style={{ color: "#9CA3AF" }}>
            <MessageSquare size={32} aria-hidden="true" />
            <p>暂无反馈记录</p>
            <p className="text-xs">遇到问题？点击右下角按钮提交反馈</p>
          </div>
        ) : (
          entries.map((entry, i) => {
            const look = status_look(FEEDBACK_STATUSES, entry.status);
            return (
              <article
                key={entry.id || i}
                role="button"
                tabIndex={0}
                aria-label={entry.content}
                onClick={() => setDetail(entry)}
                onKeyDown={(e) => {
                  if (e.key === "Enter" || e.key === " ") {
                    e.preventDefault();
                    setDetail(entry);
                  }
                }}
                className="flex cursor-pointer flex-col gap-2 rounded-2xl bg-white p-3 text-sm"
              >
                <div className="flex justify-between">
                  <Badge {...look} />
                  <Badge label={feedback_platform_label(entry.platform)} colour="#6B7280" />
                </div>
                <p className="line-clamp-3">{entry.content}</p>
                <div className="flex items-center gap-1 text-xs" style={{ color: "#9CA3AF" }}>
                  {entry.attachments.length > 0 && (
                    <>
                      <Paperclip size={12} aria-hidden="true" />
                      {entry.attachments.length} ·
                    </>
                  )}
                  {entry.reply && (
                    <>
                      <Reply size={12} aria-hidden="true" color="#10B981" />
                      <span style={{ color: "#10B981" }}>已回复</span> ·
                    </>
                  )}
                  <span className="ml-auto">{format_date_time(entry.created_at)}</span>
                </div>
              </article>
            );
          })
        )}
      </main>
      <button
        type="button"
        onClick={() => setComposing(true)}
        className="fixed flex items-center gap-2 rounded-full shadow-lg"
        style={{ bottom: 96, right: 16 }}
      >
        <Plus size={16} aria-hidden="true" />
        提交反馈
      </button>
      {composing && (
        <div className="fixed inset-0 z-40 flex items-center justify-center bg-black/50">
          <div role="dialog" aria-modal="true" aria-label="提交反馈" className="mx-6 w-full max-w-sm overflow-hidden rounded-3xl bg-white">
            <header className="flex items-center gap-2 p-4 text-white" style={{ background: "#FF6B6B" }}>
              <MessageSquare size={18} aria-hidden="true" />
              <div className="flex-1">
                <h3 className="font-bold">提交反馈</h3>
                <p className="text-xs">我们会认真阅读您的建议</p>
              </div>
              <button type="button" aria-label="关闭" onClick={() => setComposing(false)} className="p-1" style={{ background: "transparent" }}>
                <X size={18} aria-hidden="true" />
              </button>
            </header>
            <div className="p-4">
              <textarea
                aria-label="反馈内容"
                rows={5}
                value={text}
                placeholder="请描述您遇到的问题或建议..."
                onChange={(e) => setText(e.target.value)}
                className="w-full rounded-xl p-2 text-sm"
                style={{ background: "#FFF5F5", border: "1px solid #F3D4D4" }}
              />
            </div>
            <footer className="flex gap-2 p-4 pt-0">
              <button type="button" onClick={() => setComposing(false)} className="flex-1" style={{ background: "#ECF0F1", color: "#2C3E50" }}>
                取消
              </button>
              <button
                type="button"
                disabled={!text.trim() || submitting}
                onClick={() => void submit()}
                className="flex flex-1 items-center justify-center gap-2 disabled:opacity-50"
                style={{ background: "#FF6B6B" }}
              >
                {submitting ? <Spinner /> : <Send size={14} aria-hidden="true" />}
                {submitting ? "提交中..." : "提交反馈"}
              </button>
            </footer>
          </div>
        </div>
      )}
      {detail && (
        <div className="fixed inset-0 z-40 flex items-center justify-center bg-black/50">
          <div role="dialog" aria-modal="true" aria-label="反馈内容" className="mx-6 flex w-full max-w-sm flex-col gap-3 rounded-3xl bg-white p-4 text-sm">
            <div className="flex items-center gap-2">
              <Badge {...status_look(FEEDBACK_STATUSES, detail.status)} />
              <Badge label={feedback_platform_label(detail.platform)} colour="#6B7280" />
              <button type="button" aria-label="关闭" onClick={() => setDetail(null)} className="ml-auto p-1" style={{ background: "transparent", color: "#2C3E50" }}>
                <X size={18} aria-hidden="true" />
              </button>
            </div>
            <h3 className="font-semibold">反馈内容</h3>
            <p className="whitespace-pre-wrap">{detail.content}</p>
            {detail.reply && (
              <div className="rounded-xl p-3" style={{ background: "#10B9811A", color: "#065F46" }}>
                <p className="flex items-center gap-1 font-semibold">
                  <Reply size={14} aria-hidden="true" />
                  官方回复
                </p>
                <p>{detail.reply}</p>
              </div>
            )}
            {detail.attachments.length > 0 && (
              <div className="text-xs">
                <p className="flex items-center gap-1">
                  <Paperclip size={12} aria-hidden="true" />
                  附件 {detail.attachments.length}
                </p>
                {detail.attachments.map((a, i) => (
                  <p key={i} className="break-all">
                    {a}
                  </p>
                ))}
              </div>
            )}
            <p className="text-right text-xs" style={{ color: "#9CA3AF" }}>
              {format_date_time(detail.created_at)}
            </p>
          </div>
        </div>
      )}
    </div>
  );
}
