import { useEffect, useRef, useState, type DependencyList } from "react";

// Loads a list whenever `deps` change. Only the answer to the latest request is applied, so
// a slow earlier answer cannot overwrite the one the user asked for last.
export function useListLoad<T>(
  fetch: () => Promise<T>,
  apply: (result: T) => void,
  fail: (reason: unknown) => void,
  deps: DependencyList,
): boolean {
  const [loading, setLoading] = useState(true);
  const handlers = useRef({ fetch, apply, fail });
  handlers.current = { fetch, apply, fail };

  useEffect(() => {
    let current = true;
    setLoading(true);
    handlers.current
      .fetch()
      .then((result) => current && handlers.current.apply(result))
      .catch((reason) => current && handlers.current.fail(reason))
      .finally(() => current && setLoading(false));
    return () => {
      current = false;
    };
  }, deps);

  return loading;
}
