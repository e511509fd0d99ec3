export function VpnTab(_props: { onNavigateToPackages: () => void }) {
  return <section />;
}
