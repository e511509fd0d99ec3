import { useEffect, useRef, useState, type DependencyList } from "react";

// Loads a list whenever `deps` change; a failure's text is kept for the page to show. Only the answer to the latest request is applied, so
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
        setFailure(String(reason));
      })
      .finally(() => current && setLoading(false));
    return () => {
      current = false;
    };
  }, deps);

  return { loading, failure };
}
