// Record ids made on the page: the prefix, the time in milliseconds and five random base-36 characters
// ("chat-1734350000000-k3j9x").
export function makeId(prefix: string): string {
  return `${prefix}-${Date.now()}-${Math.random().toString(36).slice(2, 7).padEnd(5, "0")}`;
}
