import { MessageSquare, Paperclip, Reply, Send, X } from "lucide-react";
import { Dialog } from "@/components/Dialog";
import { Spinner } from "@/components/Spinner";
import { FeedbackBadges } from "@/features/account/components/feedback/FeedbackCard";
import type { FeedbackState } from "@/features/account/hooks/useFeedback";
import type { FeedbackEntry } from "@/features/account/lib/records";
import { format_date_time } from "@/lib/format";

const CLOSE_LOOK = { background: "transparent" };

export function FeedbackComposer({ feedback }: { feedback: FeedbackState }) {
  const { text, submitting } = feedback;
  return (
    <Dialog label="提交反馈">
      <header className="flex items-center gap-2 p-4 text-white" style={{ background: "#FF6B6B" }}>
        <MessageSquare size={18} aria-hidden="true" />
        <div className="flex-1">
          <h3 className="font-bold">提交反馈</h3>
          <p className="text-xs">我们会认真阅读您的建议</p>
        </div>
        <button type="button" aria-label="关闭" onClick={feedback.close_composer} className="p-1" style={CLOSE_LOOK}>
          <X size={18} aria-hidden="true" />
        </button>
      </header>
      <div className="p-4">
        <textarea
          aria-label="反馈内容"
          rows={5}
          value={text}
          placeholder="请描述您遇到的问题或建议..."
          onChange={(e) => feedback.setText(e.target.value)}
          className="w-full rounded-xl p-2 text-sm"
          style={{ background: "#FFF5F5", border: "1px solid #F3D4D4" }}
        />
        {feedback.submitFailure && (
          <p role="alert" className="mt-2 text-sm" style={{ color: "#FF6B6B" }}>
            {feedback.submitFailure}
          </p>
        )}
      </div>
      <footer className="flex gap-2 p-4 pt-0">
        <button type="button" onClick={feedback.close_composer} className="flex-1" style={{ background: "#ECF0F1", color: "#2C3E50" }}>
          取消
        </button>
        <button
          type="button"
          disabled={!text.trim() || submitting}
          onClick={feedback.submit}
          className="flex flex-1 items-center justify-center gap-2 disabled:opacity-50"
          style={{ background: "#FF6B6B" }}
        >
          {submitting ? <Spinner /> : <Send size={14} aria-hidden="true" />}
          {submitting ? "提交中..." : "提交反馈"}
        </button>
      </footer>
    </Dialog>
  );
}

export function FeedbackDetail({ entry, onClose }: { entry: FeedbackEntry; onClose: () => void }) {
  return (
    <Dialog label="反馈内容" className="flex flex-col gap-3 p-4 text-sm">
      <div className="flex items-center gap-2">
        <FeedbackBadges entry={entry} />
        <button type="button" aria-label="关闭" onClick={onClose} className="ml-auto p-1" style={{ ...CLOSE_LOOK, color: "#2C3E50" }}>
          <X size={18} aria-hidden="true" />
        </button>
      </div>
      <h3 className="font-semibold">反馈内容</h3>
      <p className="whitespace-pre-wrap">{entry.content}</p>
      {entry.reply && (
        <div className="rounded-xl p-3" style={{ background: "#10B9811A", color: "#065F46" }}>
          <p className="flex items-center gap-1 font-semibold">
            <Reply size={14} aria-hidden="true" />
            官方回复
          </p>
          <p>{entry.reply}</p>
        </div>
      )}
      {entry.attachments.length > 0 && (
        <div className="text-xs">
          <p className="flex items-center gap-1">
            <Paperclip size={12} aria-hidden="true" />
            附件 {entry.attachments.length}
          </p>
          {entry.attachments.map((a, i) => (
            <p key={i} className="break-all">
              {a}
            </p>
          ))}
        </div>
      )}
      <p className="text-right text-xs" style={{ color: "#9CA3AF" }}>
        {format_date_time(entry.created_at)}
      </p>
    </Dialog>
  );
}
