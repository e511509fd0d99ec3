import logo from "@/assets/logo.png";

export const LOGO_URL: string = logo;
