// The full-screen pages the home shell can show in place of its tabs.
export type SubPage = "packages" | "payment" | "invitations" | "orders" | "feedback" | "bind_channel" | "bind_email";
