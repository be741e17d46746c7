// The rules of agents and their prompts.
// Pure: no DOM, no bridge.

export const DEFAULT_AGENT = Object.freeze({
  id: 'agent-1',
  name: 'Asystent Email',
  description: '',
  role: 'Asystent Email',
  enabled: true,
});

export const DEFAULT_PROMPT = Object.freeze({
  id: 'prompt-1',
  agent_id: 'agent-1',
  title: 'Główny prompt',
  content: 'Jesteś asystentem do obsługi poczty elektronicznej. Zawsze odpowiadaj w języku polskim, bądź profesjonalny i uprzejmy, sprawdzaj gramatykę i ortografię, używaj odpowiedniego tonu w zależności od kontekstu.',
  order_index: 0,
});

// The setting that records that a store has had its default agent; seeding happens only without it.
export const AGENTS_SEEDED_KEY = 'default_agent_seeded';

export function newAgent(now = new Date()) {
  const stamp = now.toISOString();
  return { id: `agent-${now.getTime()}`, name: 'Nowy Agent', description: '', role: 'Asystent', enabled: true, created_at: stamp, updated_at: stamp };
}

// The record sent to the store: the agent's own columns only (`prompts` stays in the page).
export function agentRecord(agent) {
  return {
    id: agent.id,
    name: agent.name,
    description: agent.description ?? '',
    role: agent.role,
    enabled: agent.enabled !== false,
    created_at: agent.created_at || new Date().toISOString(),
    updated_at: agent.updated_at || new Date().toISOString(),
  };
}

// The prompts kept from the form's fields ({title, content} in document order): both texts trimmed and
// non-empty; each kept field's position among all fields is its order and part of its new id.
export function collectPrompts(fields, agentId, now = new Date()) {
  const stamp = now.toISOString();
  const kept = [];
  fields.forEach((f, n) => {
    const title = String(f.title ?? '').trim();
    const content = String(f.content ?? '').trim();
    if (!title || !content) return;
    kept.push({ id: `prompt-${now.getTime()}-${n}`, agent_id: agentId, title, content, order_index: n, created_at: stamp, updated_at: stamp });
  });
  return kept;
}
