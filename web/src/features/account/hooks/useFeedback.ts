import { useState } from "react";
import { client_commands } from "@/api/client-commands";
import { useListLoad } from "@/features/account/hooks/useListLoad";
import { feedback_list, feedback_platform, to_feedback, type FeedbackEntry } from "@/features/account/lib/records";
import { log } from "@/lib/log";
import { failure_text_zh } from "@/lib/error-text";

// The feedback list under its filter, and the submission of a new item, which reloads it.
export function useFeedback() {
  const [filter, setFilter] = useState("");
  const [entries, setEntries] = useState<FeedbackEntry[]>([]);
  const [composing, setComposing] = useState(false);
  const [text, setText] = useState("");
  const [submitting, setSubmitting] = useState(false);
  const [submitFailure, setSubmitFailure] = useState("");
  const [detail, setDetail] = useState<FeedbackEntry | null>(null);
  const [reloads, setReloads] = useState(0);

  const { loading, failure } = useListLoad(
    () => client_commands.get_my_feedbacks({ page: 1, page_size: 50, status: filter || undefined }),
    (result) => setEntries(feedback_list(result).map((f) => to_feedback(f))),
    (reason) => {
      log.error("获取反馈列表失败:", reason);
      setEntries([]);
    },
    [filter, reloads],
  );

  const submit = async () => {
    const content = text.trim();
    if (!content) return;
    setSubmitting(true);
    setSubmitFailure("");
    try {
      await client_commands.submit_feedback({ platform: feedback_platform(navigator.userAgent), content });
      setText("");
      setComposing(false);
      setReloads((n) => n + 1);
    } catch (reason) {
      log.error("提交反馈失败:", reason);
      // Shown in the dialog, which stays open with the text.
      setSubmitFailure(`提交反馈失败: ${failure_text_zh(reason)}`);
    } finally {
      setSubmitting(false);
    }
  };

  return {
    filter,
    setFilter,
    entries,
    loading,
    failure,
    composing,
    submitFailure,
    open_composer: () => setComposing(true),
    close_composer: () => {
      setComposing(false);
      setSubmitFailure("");
    },
    text,
    setText,
    submitting,
    submit: () => void submit(),
    detail,
    show_detail: setDetail,
    close_detail: () => setDetail(null),
  };
}

export type FeedbackState = ReturnType<typeof useFeedback>;
