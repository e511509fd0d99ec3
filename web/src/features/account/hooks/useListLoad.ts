import { useEffect, useRef, useState, type DependencyList } from "react";
import { failure_text_zh } from "@/lib/error-text";

// Loads a list whenever `deps` change; a failure is kept for the page to show in its own words. Only the answer to the latest request is applied, so
// a slow earlier answer cannot overwrite the one the user asked for last.
export function useListLoad<T>(
  fetch: () => Promise<T>,
  apply: (result: T) => void,
  fail: (reason: unknown) => void,
  deps: DependencyList,
): { loading: boolean; failure: string } {
  const [loading, setLoading] = useState(true);
  const [failure, setFailure] = useState("");
  const handlers = useRef({ fetch, apply, fail });
  handlers.current = { fetch, apply, fail };

  useEffect(() => {
    let current = true;
    setLoading(true);
    setFailure("");
    handlers.current
      .fetch()
      .then((result) => current && handlers.current.apply(result))
      .catch((reason) => {
        if (!current) return;
        handlers.current.fail(reason);
        setFailure(failure_text_zh(reason));
      })
      .finally(() => current && setLoading(false));
    return () => {
      current = false;
    };
  }, deps);

  return { loading, failure };
}
