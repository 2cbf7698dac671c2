// The server's JSON API; every request carries the cookie, every POST the token.
let token = '';

export function setToken(value) {
  token = value;
}

export async function getJson(path) {
  const response = await fetch(path, { credentials: 'same-origin' });
  if (!response.ok) {
    throw new Error(`${path}: ${response.status} ${await response.text()}`);
  }
  return response.json();
}

// A refusal's reason, whether the server sent it as text or as {"error": ...}.
function errorText(text) {
  try {
    const answer = JSON.parse(text);
    if (answer && typeof answer.error === 'string') {
      return answer.error;
    }
  } catch {
    // plain text
  }
  return text.trim();
}

export async function postJson(path, body) {
  const response = await fetch(path, {
    method: 'POST',
    credentials: 'same-origin',
    headers: { 'Content-Type': 'application/json', 'X-Quodex-Token': token },
    body: JSON.stringify(body),
  });
  const text = await response.text();
  if (!response.ok) {
    const error = new Error(errorText(text) || `${response.status}`);
    error.status = response.status;
    throw error;
  }
  return JSON.parse(text);
}

export async function getBytes(path, signal) {
  const response = await fetch(path, { credentials: 'same-origin', signal });
  if (!response.ok) {
    throw new Error(`${path}: ${response.status}`);
  }
  return {
    bytes: await response.arrayBuffer(),
    originUs: Number(response.headers.get('X-Media-Origin-Us') || 0),
  };
}
