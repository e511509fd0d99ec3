import { useEffect, useRef, useState } from "react";
import { client_commands } from "@/api/client-commands";
import { run_startup } from "@/app/startup";
import { Splash } from "@/app/Splash";
import { EntryPage } from "@/features/auth/components/EntryPage";
import { LoginPage } from "@/features/auth/components/LoginPage";
import { HomeShell } from "@/app/home/HomeShell";
import { track_ui_event } from "@/lib/analytics";
import { TRACK_EVENTS } from "@/lib/constants";
import { LOCAL_KEYS, SESSION_KEYS, read_local, remove_local, remove_session } from "@/lib/storage";
import { log } from "@/lib/log";

type Screen = "entry" | "login" | "home";
type LoginTab = "login" | "register";

export function AppRoot() {
  const [starting, setStarting] = useState(true);
  const [screen, setScreen] = useState<Screen>("entry");
  const [loginTab, setLoginTab] = useState<LoginTab>("login");
  const started = useRef(false);

  useEffect(() => {
    // Strict mode mounts twice in development; start-up must run once per page load.
    if (started.current) return;
    started.current = true;
    void (async () => {
      await run_startup();
      // The splash stays until the session check has chosen the screen: a returning user never
      // sees the entry screen flash before home.
      try {
        const token = read_local(LOCAL_KEYS.jwt);
        if (token) {
          await client_commands.set_jwt_token(token);
          setScreen("home");
        } else {
          setScreen("entry");
          track_ui_event(TRACK_EVENTS.PAGE_ENTRY);
        }
      } catch (error) {
        log.error("session check failed:", error);
      }
      setStarting(false);
    })();
  }, []);

  useEffect(() => {
    const keep_open = (event: BeforeUnloadEvent) => {
      event.preventDefault();
      event.returnValue = "";
    };
    window.addEventListener("beforeunload", keep_open);
    return () => window.removeEventListener("beforeunload", keep_open);
  }, []);

  const open_login = (tab: LoginTab) => {
    setLoginTab(tab);
    setScreen("login");
    track_ui_event(tab === "login" ? TRACK_EVENTS.PAGE_LOGIN : TRACK_EVENTS.PAGE_REGISTER);
  };

  const logout = async () => {
    track_ui_event(TRACK_EVENTS.ACTION_LOGOUT);
    // The entry screen offers no disconnect: a tunnel left up would keep the user's traffic
    // and proxy setting on it. When the disconnect fails the user stays, and can try again.
    let connected = false;
    try {
      connected = (await client_commands.vpn_status())?.connected === true;
    } catch (error) {
      log.error("检查VPN状态失败:", error);
    }
    if (connected) {
      try {
        await client_commands.vpn_disconnect();
      } catch (error) {
        log.error("logout failed:", error);
        return;
      }
    }
    remove_local(LOCAL_KEYS.jwt);
    remove_session(SESSION_KEYS.nodes_prefetched);
    try {
      await client_commands.set_jwt_token(null);
      setScreen("entry");
    } catch (error) {
      log.error("logout failed:", error);
    }
  };

  if (starting) return <Splash />;

  let content;
  if (screen === "login") {
    content = (
      <LoginPage
        initialMode={loginTab}
        onLoginSuccess={() => setScreen("home")}
        onBack={() => {
          setScreen("entry");
          track_ui_event(TRACK_EVENTS.PAGE_ENTRY);
        }}
      />
    );
  } else if (screen === "home") {
    content = <HomeShell onLogout={() => void logout()} />;
  } else {
    content = (
      <EntryPage
        onGuestLogin={() => setScreen("home")}
        onNavigateToLogin={() => open_login("login")}
        onNavigateToRegister={() => open_login("register")}
      />
    );
  }
  return <div className="App w-full">{content}</div>;
}
