import { client_commands } from "@/api/client-commands";
import { LOCAL_KEYS, write_local } from "@/lib/storage";

// A new session token is kept for the next start and handed to the desktop client.
export async function adopt_session_token(token: string): Promise<void> {
  write_local(LOCAL_KEYS.jwt, token);
  await client_commands.set_jwt_token(token);
}
