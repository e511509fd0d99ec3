import { Paperclip, Reply } from "lucide-react";
import { Badge } from "@/components/Badge";
import { FEEDBACK_STATUSES, feedback_platform_label, status_look, type FeedbackEntry } from "@/features/account/lib/records";
import { format_date_time } from "@/lib/format";

export function FeedbackBadges({ entry }: { entry: FeedbackEntry }) {
  const status = status_look(FEEDBACK_STATUSES, entry.status);
  return (
    <>
      <Badge colour={status.colour}>{status.label}</Badge>
      <Badge colour="#6B7280">{feedback_platform_label(entry.platform)}</Badge>
    </>
  );
}

// One item of the list; a click, Enter or Space opens it in full.
export function FeedbackCard({ entry, onOpen }: { entry: FeedbackEntry; onOpen: () => void }) {
  return (
    <article
      role="button"
      tabIndex={0}
      aria-label={entry.content}
      onClick={onOpen}
      onKeyDown={(e) => {
        if (e.key === "Enter" || e.key === " ") {
          e.preventDefault();
          onOpen();
        }
      }}
      className="flex cursor-pointer flex-col gap-2 rounded-2xl bg-white p-3 text-sm"
    >
      <div className="flex justify-between">
        <FeedbackBadges entry={entry} />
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
}
